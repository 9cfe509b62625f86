/*
 * Builds a signing digest from the inside out: members become 32-byte words, structHash joins them
 * behind their type hash, and digest combines two struct hashes. Nothing here checks the words
 * against the type's signature, so their number and order are the caller's to get right.
 */
#include "signing/typed_data.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace sigproxy::signing::typed_data {

namespace {

// The most members a struct here has, with its type hash in front.
constexpr std::size_t kMaxWords = 8;

std::string_view bytesOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Word typeHash(std::string_view typeSignature) {
  return keccak256(typeSignature);
}

Word stringWord(std::string_view text) {
  return keccak256(text);
}

Word uintWord(std::uint64_t value) {
  Word word{};
  // 258 (0x0102) puts 0x02 in byte 31 and 0x01 in byte 30; bytes 0 to 23 are never written and
  // stay zero.
  for (std::size_t i = 0; i < sizeof value; ++i)
    word[word.size() - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return word;
}

Word addressWord(const Address& address) {
  Word word{};
  std::ranges::copy(address, word.end() - address.size());
  return word;
}

Word structHash(const Word& type, std::span<const Word> members) {
  std::array<std::uint8_t, kMaxWords * sizeof(Word)> encoded;
  // The type hash takes one of the eight words, so seven members fit and an eighth throws before
  // the copies could overrun the array.
  if (members.size() + 1 > kMaxWords) throw std::length_error("typed_data: too many members");
  auto out = std::ranges::copy(type, encoded.begin()).out;
  for (const Word& member : members) out = std::ranges::copy(member, out).out;
  // Hashes only up to `out`, as the rest of the array is uninitialised: two members make 96 bytes.
  return keccak256(bytesOf(std::span(encoded.begin(), out)));
}

Hash32 digest(const Word& domainSeparator, const Word& message) {
  std::array<std::uint8_t, 2 + 2 * sizeof(Word)> encoded{0x19, 0x01};
  auto out = std::ranges::copy(domainSeparator, encoded.begin() + 2).out;
  std::ranges::copy(message, out);
  return keccak256(bytesOf(encoded));
}

}  // namespace sigproxy::signing::typed_data
