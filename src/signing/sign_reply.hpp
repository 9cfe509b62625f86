#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/reply.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::signing {

// The headers a signed reply carries, spelled as they go out on the wire.
inline constexpr std::string_view kSignatureCodeHeader = "X-Proxybodyhash-Signaturecode";
inline constexpr std::string_view kSignatureErrorHeader = "X-Proxybodyhash-Signatureerr";
inline constexpr std::string_view kBodyHashHeader = "X-Proxybodyhash";
inline constexpr std::string_view kSignatureHeader = "X-Proxybodyhash-Signature";

// The step after a successful relay: hashes the reply body, signs the hash, logs the hash and
// the body (and the failure line when signing failed), then appends
// X-ProxyBodyHash-SignatureCode, (-SignatureErr after a failure), X-ProxyBodyHash and
// X-ProxyBodyHash-Signature. Never fails: a signing failure is reported in the headers and the
// log, and the reply goes out all the same. Waits while the log's queue is full.
asio::awaitable<void> signReply(http::Reply& reply, const SigningKey& key);

// The second half of signReply, once the signature is known or has failed: writes the log
// lines, then appends the headers.
asio::awaitable<void> logAndAddSignatureHeaders(http::Reply& reply, std::string_view hashHex,
                                                std::expected<Signature, std::string> signature);

}  // namespace sigproxy::signing
