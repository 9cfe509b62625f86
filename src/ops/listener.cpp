/*
 * Serves metrics, health checks and the transparency log over HTTP, from one event loop. Starting
 * opens the socket and queues the accept loop, which spawns a coroutine for each connection it
 * keeps. That coroutine reads a request head, gets an answer for it and writes the reply, then
 * repeats until the connection closes. The connection count and the cached upstream result are
 * shared without a lock because the coroutines that use them run on the loop's thread.
 */
#include "ops/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "io/completion.hpp"
#include "io/task.hpp"
#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process_metrics.hpp"
#include "metrics/signing_health.hpp"
#include "platform/system_error_text.hpp"
#include "server/event_loop.hpp"
#include "server/reply_writer.hpp"
#include "server/request_parser.hpp"
#include "transparency/published_files.hpp"

namespace sigproxy::ops {

namespace {

using asio::ip::tcp;
constexpr auto kUpstreamCheckInterval = std::chrono::seconds(1);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Bytes asked for in one read; a head of the full 8192 bytes takes at least four.
constexpr std::size_t kReadSize = 2048;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The two views are not copied, so they must point at text that outlives the Answer, as string
// literals and constants do.
struct Answer {
  int status;
  std::string_view contentType;
  std::string body;
  // Health and metrics can change between two requests, so caches must not keep them; log answers
  // bring their own value.
  std::string_view cacheControl = "no-store";
};

Answer plain(int status, std::string body) {
  return Answer{status, kPlainText, std::move(body)};
}

constexpr std::string_view kLogPrefix = "/log/";

// The spans in the result do not own the buckets, so `stats` has to stay alive for as long as the
// result is used.
metrics::TransparencyFigures figuresOf(const transparency::LogStats& stats) {
  return metrics::TransparencyFigures{
      .entriesAppended = stats.entriesAppended,
      .checkpointsPublished = stats.checkpointsPublished,
      .durableSize = stats.durableSize,
      .publishedSize = stats.publishedSize,
      .appendFailures = stats.appendFailures,
      .groupCommitBounds = transparency::kGroupCommitBounds,
      .groupCommitBuckets = stats.groupCommits,
      .groupCommitEntries = stats.groupCommitEntries,
      .syncBoundsNs = transparency::kSyncBoundsNs,
      .syncBuckets = stats.syncs,
      .syncNs = stats.syncNs,
  };
}

// The bytes of an answer: the server's reply rules, without a Date, with Cache-Control.
std::string replyBytes(const Answer& answer, bool head, bool close) {
  http::Reply reply;
  reply.status = answer.status;
  reply.contentType = std::string(answer.contentType);
  reply.add("Cache-Control", answer.cacheControl);
  reply.body = answer.body;
  std::string out;
  server::appendReplyHead(
      out, reply, server::ReplyFraming{.requestIsHead = head, .closeConnection = close}, {});
  // The body is set in the reply even for HEAD, so the head is built from the same reply as for
  // GET; only this step decides whether the bytes follow.
  if (server::replySendsBody(reply, head)) out += reply.body;
  return out;
}

// Whether the connection closes after this request: asked to, not HTTP/1.1, or it carries a
// body this listener does not read.
bool closesAfter(const server::RequestHead& head) {
  // Body bytes left unread would be parsed as the next request head. A Content-Length of 0 leaves
  // nothing behind, so it does not close the connection by itself.
  return head.closeAfterReply || !head.http11 || head.framing == server::BodyFraming::chunked ||
         (head.framing == server::BodyFraming::contentLength && head.contentLength != 0);
}

// Counts the listener's connections; one that would go past the limit is not served.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::size_t& open) : open_(open) { ++open_; }
  ~ConnectionSlot() { --open_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  // Refers to the count kept in State, which must outlive each connection's coroutine.
  std::size_t& open_;
};

}  // namespace

struct MetricsListener::State {
  explicit State(ListenerSources s) : sources(std::move(s)) {}

  ListenerSources sources;
  std::size_t openConnections = 0;  // on the listener's thread only

  // The last upstream check, made and read on the listener's thread only.
  std::optional<std::expected<void, std::string>> upstreamResult;
  std::chrono::steady_clock::time_point upstreamCheckedAt;
  bool upstreamChecking = false;

  // Last, so they go first: the acceptor before its loop, and the loop (with the connections
  // still on it, which count themselves out) before what they read.
  server::EventLoop loop;
  std::optional<tcp::acceptor> acceptor;

  // A result less than a second old is returned as it is. Otherwise one caller runs the check
  // while the others look again every 5 ms, then take its result. After a check that ended at 0 s,
  // a probe at 0.9 s reuses the result and one at 1.0 s starts a new check.
  io::Task<std::expected<void, std::string>> upstreamReady() {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (upstreamResult && now - upstreamCheckedAt < kUpstreamCheckInterval)
        co_return *upstreamResult;
      if (!upstreamChecking) break;
      // Another probe is checking; its answer serves this one too.
      asio::steady_timer pause(loop.context(), std::chrono::milliseconds(5));
      co_await pause.async_wait(io::kAwait);
    }
    // Nothing suspends between the test of this flag and setting it, so two coroutines on this
    // thread cannot both start a check.
    upstreamChecking = true;
    auto result = co_await sources.probeUpstream();
    upstreamChecking = false;
    upstreamResult = result;
    // Taken after the check, so that a slow result is not stale on arrival: one that took 3
    // seconds still serves callers for another second.
    upstreamCheckedAt = std::chrono::steady_clock::now();
    co_return result;
  }

  io::Task<Answer> readiness() {
    // The first failure decides the answer, and the upstream is tried only once the local checks
    // pass. Nothing here clears the self-check's failure, so it keeps readiness at 503 even if
    // later signatures succeed.
    if (sources.selfCheckFailure) co_return plain(503, *sources.selfCheckFailure + "\n");
    if (auto failing = metrics::signingHealth().failure())
      co_return plain(503, "signing fails: " + *failing + "\n");
    if (sources.transparencyLog != nullptr)
      if (auto failing = sources.transparencyLog->failure())
        co_return plain(503, "the transparency log fails: " + *failing + "\n");
    if (sources.probeUpstream) {
      auto ready = co_await upstreamReady();
      if (!ready)
        co_return plain(503, "the upstream does not accept connections: " + ready.error() + "\n");
    }
    co_return plain(200, "ok\n");
  }

  io::Task<Answer> answer(const http::Request& request) {
    const std::string_view target = request.target;
    // Drops the query: "/metrics?x=1" becomes "/metrics". Without a '?', find returns npos and the
    // whole target is kept.
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method != "GET" && request.method != "HEAD") co_return plain(404, "not found\n");
    if (path == "/metrics") {
      const metrics::Gauges gauges = sources.gauges ? sources.gauges() : metrics::Gauges{};
      // Declared outside the `if` because the figures' spans must still be valid when the page is
      // built below.
      std::optional<transparency::LogStats> logStats;
      std::optional<metrics::TransparencyFigures> logFigures;
      if (sources.transparencyLog != nullptr) {
        logStats = sources.transparencyLog->stats();
        logFigures = figuresOf(*logStats);
      }
      co_return Answer{
          200, metrics::kExpositionContentType,
          metrics::metricsPage(metrics::snapshot(), gauges, metrics::readProcessStats(),
                               sources.signer, logFigures ? &*logFigures : nullptr)};
    }
    if (path == "/healthz") co_return plain(200, "ok\n");
    if (path == "/readyz") co_return co_await readiness();
    if (sources.transparencyLog != nullptr && path.starts_with(kLogPrefix)) {
      transparency::LogAnswer log =
          transparency::answerLogRequest(*sources.transparencyLog, path.substr(kLogPrefix.size()));
      co_return Answer{log.status, log.contentType, std::move(log.body), log.cacheControl};
    }
    co_return plain(404, "not found\n");
  }

  // The coroutine owns the socket, so each way out of it closes the connection and frees its slot.
  io::Task<void> serve(tcp::socket socket) {
    const ConnectionSlot slot(openConnections);
    std::string buffer;
    std::array<char, kReadSize> chunk;
    for (;;) {
      server::HeadParseResult parsed;
      // Parsing comes before reading, so a request already in the buffer is answered without
      // waiting for more bytes from the client.
      while ((parsed = server::parseRequestHead(buffer, kHeadLimit)).status ==
             server::HeadParseResult::Status::needMore) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), io::kAsTuple);
        if (error) co_return;
        buffer.append(chunk.data(), n);
      }
      if (parsed.status != server::HeadParseResult::Status::complete) {
        const Answer refusal = parsed.status == server::HeadParseResult::Status::tooLarge
                                   ? plain(431, "request head too large\n")
                                   : plain(parsed.error.replyStatus(), parsed.error.text + "\n");
        // After a refused head there is no known place where the next request starts, so the reply
        // announces the close and the coroutine ends.
        const std::string bytes = replyBytes(refusal, false, true);
        co_await asio::async_write(socket, asio::buffer(bytes), io::kAsTuple);
        co_return;
      }
      // Keeps what follows the head for the next round: of 300 bytes received with a 120-byte
      // head, 180 stay.
      buffer.erase(0, parsed.consumed);
      const http::Request& request = parsed.head.request;
      const bool close = closesAfter(parsed.head);
      const Answer reply = co_await answer(request);
      const std::string bytes = replyBytes(reply, request.method == "HEAD", close);
      auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes), io::kAsTuple);
      if (error || close) {
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  io::Task<void> acceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(io::kAsTuple);
      if (error) {
        // Cancelling or closing the acceptor ends the loop; other errors are retried after the
        // pause.
        if (error == asio::error::operation_aborted) co_return;
        // Out of descriptors, most likely: the relay matters more; try again shortly.
        asio::steady_timer pause(loop.context(), kAcceptRetryDelay);
        co_await pause.async_wait(io::kAsTuple);
        continue;
      }
      // Past the limit a connection is closed at once: idle connections held open here must not
      // take the descriptors the relay needs.
      if (openConnections >= kMaxConnections) continue;
      asio::co_spawn(loop.context(), serve(std::move(socket)), asio::detached);
    }
  }
};

MetricsListener::MetricsListener(ListenerSources sources)
    : state_(std::make_unique<State>(std::move(sources))) {}

// The loop stops before the acceptor it serves goes.
MetricsListener::~MetricsListener() {
  state_->loop.stop();
}

// Call it once: a second call would replace the acceptor while the loop's thread is using it. A
// failed step closes the descriptor and returns before the loop starts.
std::expected<void, std::string> MetricsListener::start(const ListenAddress& address) {
  const auto failure = [&](std::string_view step, int error) {
    return std::unexpected("metrics listener: listen tcp4 " + address.text + ": " +
                           std::string(step) + ": " + platform::systemErrorText(error));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  // Lets a restarted process bind while old connections on the port linger in TIME_WAIT. The
  // result is ignored because listening can work without it.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(address.port);
  where.sin_addr.s_addr = htonl(address.host);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return failure("bind", error);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return failure("listen", error);
  }
  // Registered before the loop's thread starts, so no other thread touches the loop yet.
  asio::error_code error;
  state_->acceptor.emplace(state_->loop.context());
  // On success the acceptor owns the descriptor; on failure it is still ours to close.
  state_->acceptor->assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return std::unexpected("metrics listener: " + error.message());
  }
  // Only queued here: the accept loop first runs when the loop's thread starts.
  asio::co_spawn(state_->loop.context(), state_->acceptLoop(), asio::detached);
  state_->loop.start();
  return {};
}

}  // namespace sigproxy::ops
