#include "keytool/verify.hpp"

#include <array>
#include <charconv>

#include "http/header.hpp"
#include "keytool/address.hpp"
#include "platform/quote.hpp"
#include "signing/context.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "signing/recover_address.hpp"
#include "signing/sign_reply.hpp"

namespace sigproxy::keytool {

namespace {

using signing::kBodyHashHeader;
using signing::kContextSignatureCodeHeader;
using signing::kContextSignatureErrorHeader;
using signing::kContextSignatureHeader;
using signing::kContextSignedAtHeader;
using signing::kSignatureCodeHeader;
using signing::kSignatureErrorHeader;
using signing::kSignatureHeader;

std::unexpected<std::string> missing(std::string_view header) {
  return std::unexpected("the reply has no " + std::string(header) + " header");
}

// The address a signature header's value recovers to for `hash`, or what is wrong with it.
// `which` names the signature in the texts.
std::expected<std::string, std::string> recoveredAddress(std::string_view which,
                                                         std::string_view signatureText,
                                                         const signing::Hash32& hash) {
  auto signature = signing::hexDecode(signatureText);
  if (!signature || signature->size() != 65 || (*signature)[64] > 3)
    return std::unexpected("malformed " + std::string(which) +
                           ": expected 130 hex digits, r, s and v 0 or 1");

  return signing::recoverAddress(which, std::span<const std::uint8_t, 65>(signature->data(), 65),
                                 hash);
}

// Decimal digits as the proxy writes them: no sign, blank or leading zero ("0" itself aside), so
// that every receiver reads the same number from the text, whatever its parser forgives.
std::optional<std::uint64_t> canonicalDecimal(std::string_view text) {
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The one header of `name` a signed reply carries: the proxy sends each once and removes the
// service's, so a second one is not the proxy's, and receivers that take the first and the last
// would read different values.
std::expected<const std::string*, std::string> onlyHeader(const CapturedReply& reply,
                                                          std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& header : reply.headers) {
    if (!http::equalsIgnoreCase(header.name, name)) continue;
    if (found != nullptr)
      return std::unexpected("the reply has more than one " + std::string(name) + " header");
    found = &header.value;
  }
  if (found == nullptr) return missing(name);
  return found;
}

// "GET /price, status 200, nonce \"abc\"": the request a context signature was checked against.
std::string describe(const ContextExpectations& expected, int status) {
  std::string text = std::string(expected.method) + " " + std::string(expected.path) + ", status " +
                     std::to_string(status) + ", ";
  text += expected.nonce ? "nonce \"" + std::string(*expected.nonce) + "\"" : "no nonce";
  return text;
}

std::expected<void, std::string> verifyContext(const CapturedReply& reply,
                                               std::string_view signerAddress,
                                               const ContextExpectations& expected,
                                               const signing::Hash32& bodyHash) {
  const std::string* code = reply.lastHeader(kContextSignatureCodeHeader);
  if (code == nullptr)
    return std::unexpected("the reply has no context signature (no " +
                           std::string(kContextSignatureCodeHeader) + " header)");
  if (*code != "200") {
    const std::string* err = reply.lastHeader(kContextSignatureErrorHeader);
    return std::unexpected("the proxy did not make the context signature: code " + *code +
                           (err != nullptr ? ", " + *err : std::string()));
  }
  const auto signedAtHeader = onlyHeader(reply, kContextSignedAtHeader);
  if (!signedAtHeader) return std::unexpected(signedAtHeader.error());
  const std::string& signedAtText = **signedAtHeader;
  const std::optional<std::uint64_t> signedAt = canonicalDecimal(signedAtText);
  if (!signedAt)
    return std::unexpected("malformed " + std::string(kContextSignedAtHeader) +
                           ": expected Unix seconds in decimal without leading zeros, got \"" +
                           signedAtText + "\"");
  const std::string* signatureText = reply.lastHeader(kContextSignatureHeader);
  if (signatureText == nullptr) return missing(kContextSignatureHeader);
  if (reply.status < 100 || reply.status > 999)
    return std::unexpected(
        "the capture has no status line, and the context signature binds the status");

  // The proxy signs for no such path, and a signature over its raw bytes would verify here only.
  if (!signing::isSignablePath(expected.path))
    return std::unexpected("no context signature can be checked for --path " +
                           platform::goQuote(expected.path) + ": " +
                           std::string(signing::kPathNotUtf8Text));
  const std::optional<std::string> nonce =
      expected.nonce ? std::optional<std::string>(*expected.nonce) : std::nullopt;
  const signing::Hash32 digest = signing::signedReplyDigest(
      signing::domainSeparator(expected.domain),
      signing::SignedReply{.method = expected.method,
                           .path = expected.path,
                           .status = static_cast<std::uint16_t>(reply.status),
                           .bodyHash = bodyHash,
                           .signedAt = *signedAt,
                           .nonce = signing::contextNonce(nonce ? &*nonce : nullptr)});
  auto address = recoveredAddress("context signature", *signatureText, digest);
  if (!address) return std::unexpected(std::move(address.error()));
  // One key signs both; another address means other fields went into the digest.
  if (!http::equalsIgnoreCase(*address, signerAddress))
    return std::unexpected("context signature mismatch: not signed for " +
                           describe(expected, reply.status) +
                           " in this domain (another request, nonce or domain)");

  // A reply from ahead of the clock is refused with or without an age limit: a proxy whose clock
  // is wrong would otherwise make replies that stay fresh for as long as it is ahead.
  if (*signedAt > expected.now && *signedAt - expected.now > kAllowedClockSkew)
    return std::unexpected("context signature from the future: signed at " + signedAtText + ", " +
                           std::to_string(*signedAt - expected.now) +
                           " s ahead of this clock, more than the " +
                           std::to_string(kAllowedClockSkew) + " s allowed for clock skew");
  if (expected.maxAge) {
    const std::uint64_t age = expected.now > *signedAt ? expected.now - *signedAt : 0;
    if (age > *expected.maxAge)
      return std::unexpected("context signature too old: signed at " + signedAtText + ", " +
                             std::to_string(age) + " s ago, more than --max-age " +
                             std::to_string(*expected.maxAge));
  }
  return {};
}

}  // namespace

// Takes a lower-case "0x" only, and does not check the letter case of the digits against the
// address checksum.
bool isAddressText(std::string_view text) {
  if (text.size() != 42 || !text.starts_with("0x")) return false;
  return signing::hexDecode(text.substr(2)).has_value();
}

std::expected<std::string, std::string> verifyCapturedReply(const CapturedReply& reply,
                                                            std::string_view expectedAddress,
                                                            const ContextExpectations* context) {
  const std::string* code = reply.lastHeader(kSignatureCodeHeader);
  if (code == nullptr) return missing(kSignatureCodeHeader);
  // Tested before the other headers so that the proxy's own error is reported rather than a
  // missing hash or signature.
  if (*code != "200") {
    const std::string* err = reply.lastHeader(kSignatureErrorHeader);
    return std::unexpected("the proxy did not sign the reply: code " + *code +
                           (err != nullptr ? ", " + *err : std::string()));
  }

  const std::string* claimedHash = reply.lastHeader(kBodyHashHeader);
  if (claimedHash == nullptr) return missing(kBodyHashHeader);
  // The signature is checked against this computed hash. Comparing it with the claimed one first
  // lets a changed body be told apart from a wrong signer; by itself the header proves nothing.
  const signing::Hash32 hash = signing::signedMessageHash(reply.body);
  if (!http::equalsIgnoreCase(signing::hexEncode(hash), *claimedHash))
    return std::unexpected("body hash mismatch: the body is not the one that was signed");

  const std::string* signatureText = reply.lastHeader(kSignatureHeader);
  if (signatureText == nullptr) return missing(kSignatureHeader);
  auto signerAddress = recoveredAddress("signature", *signatureText, hash);
  if (!signerAddress) return signerAddress;
  if (!http::equalsIgnoreCase(*signerAddress, expectedAddress))
    return std::unexpected("signed by " + *signerAddress + ", not by " +
                           std::string(expectedAddress));

  // A null `context` leaves the context headers unread, so a reply without a context signature
  // passes.
  if (context != nullptr) {
    if (auto checked = verifyContext(reply, *signerAddress, *context, hash); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  return signerAddress;
}

}  // namespace sigproxy::keytool
