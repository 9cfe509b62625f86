#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "signing/keccak.hpp"

namespace sigproxy::signing::typed_data {

// Structured data hashed the way Ethereum's typed-data signatures (EIP-712) hash it: every member
// of a struct is one 32-byte word, a struct is the Keccak-256 of its type's hash followed by its
// words, and what is signed is the Keccak-256 of 0x19 0x01, the domain's struct hash and the
// message's struct hash. Pure: no state, no allocation.
using Word = Hash32;
using Address = std::array<std::uint8_t, 20>;

// The type hash: Keccak-256 of the type's signature, e.g. "Mail(string from,string to)".
[[nodiscard]] Word typeHash(std::string_view typeSignature);
// A `string` member, or any dynamic one: the Keccak-256 of its bytes.
[[nodiscard]] Word stringWord(std::string_view text);
// An unsigned integer member of any width: big-endian, left-padded with zeros.
[[nodiscard]] Word uintWord(std::uint64_t value);
// An `address` member: its 20 bytes, left-padded with zeros.
[[nodiscard]] Word addressWord(const Address& address);
// A struct of the type of `type`, its members' words in the order the type lists them.
[[nodiscard]] Word structHash(const Word& type, std::span<const Word> members);
// What is signed: Keccak-256 of 0x19 0x01, the domain's struct hash, the message's struct hash.
[[nodiscard]] Hash32 digest(const Word& domainSeparator, const Word& message);

}  // namespace sigproxy::signing::typed_data
