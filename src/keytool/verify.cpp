#include "keytool/verify.hpp"

#include <secp256k1_recovery.h>

#include <array>

#include "http/header.hpp"
#include "keytool/address.hpp"
#include "signing/context.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "signing/sign_reply.hpp"

namespace sigproxy::keytool {

namespace {

using signing::kBodyHashHeader;
using signing::kSignatureCodeHeader;
using signing::kSignatureErrorHeader;
using signing::kSignatureHeader;

std::unexpected<std::string> missing(std::string_view header) {
  return std::unexpected("the reply has no " + std::string(header) + " header");
}

}  // namespace

bool isAddressText(std::string_view text) {
  if (text.size() != 42 || !text.starts_with("0x")) return false;
  return signing::hexDecode(text.substr(2)).has_value();
}

std::expected<std::string, std::string> verifyCapturedReply(const CapturedReply& reply,
                                                            std::string_view expectedAddress) {
  const std::string* code = reply.lastHeader(kSignatureCodeHeader);
  if (code == nullptr) return missing(kSignatureCodeHeader);
  if (*code != "200") {
    const std::string* err = reply.lastHeader(kSignatureErrorHeader);
    return std::unexpected("the proxy did not sign the reply: code " + *code +
                           (err != nullptr ? ", " + *err : std::string()));
  }

  const std::string* claimedHash = reply.lastHeader(kBodyHashHeader);
  if (claimedHash == nullptr) return missing(kBodyHashHeader);
  const signing::Hash32 hash = signing::signedMessageHash(reply.body);
  if (!http::equalsIgnoreCase(signing::hexEncode(hash), *claimedHash))
    return std::unexpected("body hash mismatch: the body is not the one that was signed");

  const std::string* signatureText = reply.lastHeader(kSignatureHeader);
  if (signatureText == nullptr) return missing(kSignatureHeader);
  auto signature = signing::hexDecode(*signatureText);
  if (!signature || signature->size() != 65 || (*signature)[64] > 3)
    return std::unexpected("malformed signature: expected 130 hex digits, r, s and v 0 or 1");

  const secp256k1_context* context = signing::signingContext();
  secp256k1_ecdsa_recoverable_signature recoverable;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context, &recoverable, signature->data(),
                                                          (*signature)[64]) != 1)
    return std::unexpected("malformed signature: r or s out of range");
  // The proxy always sends the low s of the two valid ones; a high s was not made by it.
  secp256k1_ecdsa_signature plain;
  secp256k1_ecdsa_recoverable_signature_convert(context, &plain, &recoverable);
  if (secp256k1_ecdsa_signature_normalize(context, nullptr, &plain) == 1)
    return std::unexpected("malformed signature: s is in the upper half of the order");
  secp256k1_pubkey signer;
  if (secp256k1_ecdsa_recover(context, &signer, &recoverable, hash.data()) != 1)
    return std::unexpected("the signature does not recover a public key");

  std::string signerAddress = checksummedAddress(signer);
  if (!http::equalsIgnoreCase(signerAddress, expectedAddress))
    return std::unexpected("signed by " + signerAddress + ", not by " +
                           std::string(expectedAddress));
  return signerAddress;
}

}  // namespace sigproxy::keytool
