#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "keytool/captured_reply.hpp"
#include "signing/context_signature.hpp"

namespace sigproxy::keytool {

// What a receiver holds a reply's context signature against: the request it sent, the domain
// the proxy signs in, and how old a reply it still takes.
struct ContextExpectations {
  std::string_view method = "GET";
  std::string_view path;
  std::optional<std::string_view> nonce = std::nullopt;  // the X-Proxycontext-Nonce it sent
  signing::ContextDomain domain = {};
  std::optional<std::uint64_t> maxAge = std::nullopt;  // seconds
  std::uint64_t now = 0;                               // the receiver's clock, Unix seconds
};

// A reply signed this far ahead of the receiver's clock is taken as the clocks' difference.
inline constexpr std::uint64_t kAllowedClockSkew = 60;

// Checks a relayed reply: the signature code is 200, the body hash header matches the hash of
// the body, and the signature recovers to `expectedAddress` (compared without regard to case).
// With `context`, the reply's context signature must also recover to that address for the
// expected request, status and domain, carry one X-Proxycontext-Signedat in plain decimal, be no
// more than kAllowedClockSkew ahead of `now` (with or without a window) and no older than the
// window. Returns the signer's
// checksummed address, or one line saying which check failed.
std::expected<std::string, std::string> verifyCapturedReply(
    const CapturedReply& reply, std::string_view expectedAddress,
    const ContextExpectations* context = nullptr);

// "0x" and 40 hex digits.
bool isAddressText(std::string_view text);

}  // namespace sigproxy::keytool
