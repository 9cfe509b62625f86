#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signing/keccak.hpp"
#include "signing/typed_data.hpp"

namespace sigproxy::signing {

// The typed-data domain of the context signature: name "sigproxy", version "1", and the chain
// and contract a receiver's contract checks, when the operator names them.
struct ContextDomain {
  std::optional<typed_data::Word> chainId;  // uint256, big-endian
  std::optional<typed_data::Address> verifyingContract;
};

// The domain's struct hash; computed once at start-up, it is the same for every reply.
[[nodiscard]] Hash32 domainSeparator(const ContextDomain& domain);

// SignedReply(string method,string path,uint16 status,bytes32 bodyHash,uint64 signedAt,
// bytes32 nonce): what the context signature binds a reply to.
struct SignedReply {
  std::string_view method;  // the request's method as received
  std::string_view path;    // the path the service was sent
  std::uint16_t status;
  Hash32 bodyHash;         // the reply's X-Proxybodyhash
  std::uint64_t signedAt;  // Unix seconds
  Hash32 nonce;
};

// Receivers (ethers, viem, wallets, a contract given the path as a string) hash a `string` member
// as UTF-8, so a path that is not UTF-8 could only be checked by a tool that hashes the raw bytes:
// such a reply gets no context signature, and this text in its place.
inline constexpr std::string_view kPathNotUtf8Text =
    "the path is not UTF-8, and a typed-data string must be";

// Whether a receiver can check a context signature over `path` (see kPathNotUtf8Text).
[[nodiscard]] bool isSignablePath(std::string_view path);

// What the context signature signs: the typed-data digest of `reply` in the domain.
[[nodiscard]] Hash32 signedReplyDigest(const Hash32& domainSeparator, const SignedReply& reply);

// The nonce word of a request: the Keccak-256 of its X-Proxycontext-Nonce value when it has one
// (an empty value too), 32 zero bytes when it has none.
[[nodiscard]] Hash32 contextNonce(const std::string* nonceHeader);

}  // namespace sigproxy::signing
