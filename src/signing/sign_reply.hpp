#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/signature_headers.hpp"
#include "io/task.hpp"
#include "signing/followed_hash.hpp"
#include "signing/keccak.hpp"
#include "signing/signer.hpp"
#include "transparency/entry_log.hpp"

namespace sigproxy::signing {

// The headers a signed reply carries, spelled as they go out on the wire.
using http::kBodyHashHeader;
using http::kContextSignatureCodeHeader;
using http::kContextSignatureErrorHeader;
using http::kContextSignatureHeader;
using http::kContextSignedAtHeader;
using http::kLogIndexHeader;
using http::kSignatureCodeHeader;
using http::kSignatureErrorHeader;
using http::kSignatureHeader;

// Seconds since the Unix epoch by the system clock (0 for a clock set before it).
std::uint64_t systemUnixSeconds();

// What the context signature needs beside the reply, made once at start-up when it is on.
struct ContextSigning {
  Hash32 domainSeparator;
  std::uint64_t (*unixSeconds)() = systemUnixSeconds;
};

// The request a reply answers, as the context signature binds it. The views and the pointer
// stay good while the reply is signed: they point into the request, which outlives its reply.
struct AnsweredRequest {
  std::string_view method;             // as received
  std::string_view path;               // as the service was sent it
  const std::string* nonce = nullptr;  // the caller's X-Proxycontext-Nonce, null without one
};

// The step after a successful relay: hashes the reply body, signs the hash, logs the hash and
// the body (and the failure line when signing failed; a token's signature is awaited first), then
// appends X-ProxyBodyHash-SignatureCode, (-SignatureErr after a failure), X-ProxyBodyHash and
// X-ProxyBodyHash-Signature. With `context` it also signs the reply's typed-data digest (never
// taken from the signature cache: the time differs) and appends X-ProxyContext-SignatureCode,
// (-SignatureErr), -SignedAt and -Signature after those. Never fails: a signing failure is
// reported in the headers and the log, and the reply goes out all the same. Waits while the log's
// queue is full. `followed`, when given, may hold the body's hash already, taken while the body
// arrived (see FollowedHash). With `entryLog`, a reply whose body signature is good is recorded
// in the log before any header is added, and carries X-Proxylog-Index last; when its entry cannot
// be made durable, both signatures are reported failed with the log's reason instead (nothing
// goes out signed that the log does not hold).
io::Task<void> signReply(http::Reply& reply, const Signer& signer, FollowedHash* followed = nullptr,
                         const ContextSigning* context = nullptr, AnsweredRequest request = {},
                         transparency::EntryLog* entryLog = nullptr);

}  // namespace sigproxy::signing
