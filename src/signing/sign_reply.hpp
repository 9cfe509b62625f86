#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/signature_headers.hpp"
#include "io/task.hpp"
#include "signing/followed_hash.hpp"
#include "signing/signer.hpp"

namespace sigproxy::signing {

// The headers a signed reply carries, spelled as they go out on the wire.
using http::kBodyHashHeader;
using http::kSignatureCodeHeader;
using http::kSignatureErrorHeader;
using http::kSignatureHeader;

// The step after a successful relay: hashes the reply body, signs the hash, logs the hash and
// the body (and the failure line when signing failed; a token's signature is awaited first), then
// appends X-ProxyBodyHash-SignatureCode, (-SignatureErr after a failure), X-ProxyBodyHash and
// X-ProxyBodyHash-Signature. Never fails: a signing failure is reported in the headers and the
// log, and the reply goes out all the same. Waits while the log's queue is full. `followed`, when
// given, may hold the body's hash already, taken while the body arrived (see FollowedHash).
io::Task<void> signReply(http::Reply& reply, const Signer& signer,
                         FollowedHash* followed = nullptr);

// The second half of signReply, once the signature is known or has failed: writes the log
// lines, then appends the headers.
io::Task<void> logAndAddSignatureHeaders(http::Reply& reply, std::string_view hashHex,
                                         std::expected<Signature, std::string> signature);

}  // namespace sigproxy::signing
