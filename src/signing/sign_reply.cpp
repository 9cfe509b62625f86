#include "signing/sign_reply.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>

#include "io/task.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "signing/context_signature.hpp"
#include "signing/followed_hash.hpp"
#include "signing/hex.hpp"
#include "signing/signature_cache.hpp"

namespace sigproxy::signing {

namespace {

// The context signature of one reply, or why there is none.
struct ContextSigned {
  explicit ContextSigned(std::uint64_t at) : signedAt(at) {}
  std::uint64_t signedAt;
  Hash32 digest{};
  SignResult signature;
};

// The hash line and the body line, then the failure line when signing failed and the context
// failure line when the context signature failed. `kPieces` is just enough for the lines that can
// be: it lives in a coroutine frame, and a frame that grows past what Asio recycles is allocated
// anew for every reply.
template <std::size_t kPieces>
class LogLines {
 public:
  LogLines(std::string_view hashHex, std::string_view body, const SignResult& signature,
           const ContextSigned* context) {
    add({hashHex, "\n", "c.Response().Body(): ", body, "\n"});
    if (!signature) add({"error ", signature.error(), " hash ", hashHex, " body ", body, "\n"});
    if (context && !context->signature)
      add({"context error ", context->signature.error(), " hash ", hashHex, "\n"});
  }
  std::span<const std::string_view> pieces() const { return std::span(pieces_).first(count_); }

 private:
  void add(std::initializer_list<std::string_view> pieces) {
    if (count_ + pieces.size() > kPieces) throw std::length_error("LogLines: too many pieces");
    for (std::string_view piece : pieces) pieces_[count_++] = piece;
  }

  std::array<std::string_view, kPieces> pieces_;
  std::size_t count_ = 0;
};
constexpr std::size_t kBodyLinePieces = 12;
constexpr std::size_t kContextLinePieces = kBodyLinePieces + 5;

// Code, error, then the rest: the form both signatures' headers share.
void addOutcome(http::Reply& reply, std::string_view codeHeader, std::string_view errorHeader,
                const SignResult& signature) {
  if (signature) {
    reply.add(codeHeader, "200");
  } else {
    reply.add(codeHeader, "500");
    reply.add(errorHeader, signature.error());
  }
}

void addSignature(http::Reply& reply, std::string_view header, const SignResult& signature) {
  std::array<char, 2 * sizeof(Signature)> signatureHex;
  std::string_view signatureText;
  if (signature) {
    hexEncodeTo(*signature, signatureHex.data());
    signatureText = std::string_view(signatureHex.data(), signatureHex.size());
  }
  reply.add(header, signatureText);
}

void addSignatureHeaders(http::Reply& reply, std::string_view hashHex,
                         const SignResult& signature) {
  addOutcome(reply, kSignatureCodeHeader, kSignatureErrorHeader, signature);
  reply.add(kBodyHashHeader, hashHex);
  addSignature(reply, kSignatureHeader, signature);
}

void addContextHeaders(http::Reply& reply, const ContextSigned& context) {
  addOutcome(reply, kContextSignatureCodeHeader, kContextSignatureErrorHeader, context.signature);
  std::array<char, 20> digits;  // any uint64_t
  const char* end = std::to_chars(digits.begin(), digits.end(), context.signedAt).ptr;
  reply.add(kContextSignedAtHeader, std::string_view(digits.data(), end));
  addSignature(reply, kContextSignatureHeader, context.signature);
}

void addLogIndex(http::Reply& reply, std::uint64_t index) {
  std::array<char, 20> digits;  // any uint64_t
  const char* end = std::to_chars(digits.begin(), digits.end(), index).ptr;
  reply.add(kLogIndexHeader, std::string_view(digits.data(), end));
}

}  // namespace

std::uint64_t systemUnixSeconds() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

namespace {

// Records a reply whose body signature is good in the log: its index once the entry is durable.
// When it cannot be, the log's reason takes the place of both signatures.
io::Task<std::optional<std::uint64_t>> recordEntry(transparency::EntryLog& entryLog,
                                                   const Hash32& hash, SignResult& signature,
                                                   ContextSigned* context) {
  transparency::Entry entry;
  entry.signedAt = context != nullptr ? context->signedAt : systemUnixSeconds();
  entry.bodyHash = hash;
  entry.bodySignature = *signature;
  if (context != nullptr && context->signature)
    entry.context = transparency::ContextRecord{context->digest, *context->signature};
  auto index = co_await entryLog.append(entry);
  if (index) co_return *index;
  std::string failure = "transparency log: " + index.error();
  if (context != nullptr && context->signature) context->signature = std::unexpected(failure);
  signature = std::unexpected(std::move(failure));
  co_return std::nullopt;
}

// The rest of signReply when the context signature is on, in a frame of its own so that the
// frame of every reply does not grow by what only this needs. `request` by value, as signReply
// takes it.
io::Task<void> signContextAndFinish(http::Reply& reply, const Signer& signer, const Hash32& hash,
                                    std::string_view hashText, SignResult& signature,
                                    const ContextSigning& context,
                                    // cppcheck-suppress passedByValue
                                    AnsweredRequest request, transparency::EntryLog* entryLog) {
  ContextSigned contextSigned(context.unixSeconds());
  if (!isSignablePath(request.path)) {
    contextSigned.signature = std::unexpected(std::string(kPathNotUtf8Text));
  } else {
    const Hash32 digest = contextSigned.digest = signedReplyDigest(
        context.domainSeparator,
        SignedReply{.method = request.method,
                    .path = request.path,
                    .status = static_cast<std::uint16_t>(reply.status == 0 ? 200 : reply.status),
                    .bodyHash = hash,
                    .signedAt = contextSigned.signedAt,
                    .nonce = contextNonce(request.nonce)});
    if (std::optional<SignResult> now = signer.signAtOnce(digest))
      contextSigned.signature = std::move(*now);
    else
      contextSigned.signature = co_await signer.sign(digest);
  }
  std::optional<std::uint64_t> index;
  if (entryLog != nullptr && signature)
    index = co_await recordEntry(*entryLog, hash, signature, &contextSigned);
  const LogLines<kContextLinePieces> lines(hashText, reply.body, signature, &contextSigned);
  if (!log::tryWrite(lines.pieces())) co_await log::asyncWrite(lines.pieces());
  addSignatureHeaders(reply, hashText, signature);
  addContextHeaders(reply, contextSigned);
  if (index) addLogIndex(reply, *index);
}

// The rest of signReply with the log on and the context signature off.
io::Task<void> recordAndFinish(http::Reply& reply, const Hash32& hash, std::string_view hashText,
                               SignResult& signature, transparency::EntryLog& entryLog) {
  std::optional<std::uint64_t> index;
  if (signature) index = co_await recordEntry(entryLog, hash, signature, nullptr);
  const LogLines<kBodyLinePieces> lines(hashText, reply.body, signature, nullptr);
  if (!log::tryWrite(lines.pieces())) co_await log::asyncWrite(lines.pieces());
  addSignatureHeaders(reply, hashText, signature);
  if (index) addLogIndex(reply, *index);
}

}  // namespace

// `request` by value: the coroutine starts after its caller returns, so it keeps its own copy of
// what a caller may have built in a temporary.
io::Task<void> signReply(http::Reply& reply, const Signer& signer, FollowedHash* followed,
                         const ContextSigning* context,
                         // cppcheck-suppress passedByValue
                         AnsweredRequest request, transparency::EntryLog* entryLog) {
  metrics::ScopedTimer signingTime(metrics::Timing::signing);
  const Hash32 hash = replyBodyHash(reply.body, followed);
  std::array<char, 2 * hash.size()> hashHex;
  hexEncodeTo(hash, hashHex.data());
  const std::string_view hashText(hashHex.data(), hashHex.size());
  // A body seen recently on this thread is not signed again: the same hash and key give a
  // signature that verifies as well as a fresh one. Only the thread's own table is touched, so
  // it is asked again after a wait.
  const std::span<const std::uint8_t> identity(signer.publicKey().data);
  SignResult signature;
  if (const SignatureCache::Bytes* stored = cachedSignature(hash, identity)) {
    signature = *stored;
    metrics::add(metrics::Counter::signatureCached);
  } else {
    // A key in this process signs here; only a signer that has to wait costs a suspension.
    if (std::optional<SignResult> now = signer.signAtOnce(hash))
      signature = std::move(*now);
    else
      signature = co_await signer.sign(hash);
    // Only a signature is kept: a failure is tried again with the next reply.
    if (signature) rememberSignature(hash, identity, *signature);
  }
  if (context != nullptr) {
    co_await signContextAndFinish(reply, signer, hash, hashText, signature, *context, request,
                                  entryLog);
    co_return;
  }
  if (entryLog != nullptr) {
    co_await recordAndFinish(reply, hash, hashText, signature, *entryLog);
    co_return;
  }
  // The lines go in before the headers: a reply leaves only once its lines are queued, so a log
  // closed for good at shutdown holds back exactly the replies it would not have recorded.
  const LogLines<kBodyLinePieces> lines(hashText, reply.body, signature, nullptr);
  if (!log::tryWrite(lines.pieces())) co_await log::asyncWrite(lines.pieces());
  addSignatureHeaders(reply, hashText, signature);
}

}  // namespace sigproxy::signing
