/*
 * Answers HTTP requests from coroutines that share one io_context and one thread. start() binds
 * the socket, queues the accept loop and only then launches the thread. The loop spawns a serve()
 * for each connection, which cuts a request head out of its buffer, parses it, has answer() build
 * the reply, writes it, and then takes the next head or closes. Because one thread runs these
 * coroutines, the cached upstream result they share needs no lock. The destructor stops the
 * context and joins the thread before the state is freed.
 */
#include "metrics/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "http/header.hpp"
#include "io/completion.hpp"
#include "io/task.hpp"
#include "platform/metrics/counters.hpp"
#include "platform/metrics/exposition.hpp"
#include "platform/metrics/process_metrics.hpp"
#include "platform/system_error_text.hpp"

namespace sigproxy::metrics {

namespace {

using asio::ip::tcp;
constexpr std::size_t kMaxHead = 8192;
constexpr auto kUpstreamCheckInterval = std::chrono::seconds(1);

struct Answer {
  int status;
  std::string_view contentType;
  std::string body;
};

std::string_view reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct RequestLine {
  std::string_view method;
  std::string_view path;
  bool http11 = false;
};

// The returned views point into `head`, which must outlive them. "GET /metrics?x=1 HTTP/1.1" gives
// method "GET", path "/metrics" and http11 true. A line without a space leaves the fields at their
// defaults, which leads to a 404 and a close.
RequestLine parseRequestLine(std::string_view head) {
  RequestLine line;
  std::string_view first = head.substr(0, head.find("\r\n"));
  const std::size_t space = first.find(' ');
  if (space == std::string_view::npos) return line;
  line.method = first.substr(0, space);
  first.remove_prefix(space + 1);
  const std::size_t last = first.rfind(' ');
  std::string_view target = last == std::string_view::npos ? first : first.substr(0, last);
  line.http11 = last != std::string_view::npos && first.substr(last + 1) == "HTTP/1.1";
  line.path = target.substr(0, target.find('?'));
  return line;
}

// Whether the connection should close after this request: asked to, not HTTP/1.1, or it carries
// a body this listener does not read.
bool closesAfter(std::string_view head, bool http11) {
  if (!http11) return true;
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end - start);
    // Moved on before the checks below so that `continue` still advances; the empty line ending
    // the head has no colon and is skipped this way.
    start = end;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    // The literals below must be spelled the way normalizeHeaderName writes names.
    const std::string name = http::normalizeHeaderName(field.substr(0, colon));
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (name == "Connection" && http::equalsIgnoreCase(value, "close")) return true;
    if (name == "Transfer-Encoding") return true;
    // Unread body bytes would stay in the buffer and be taken for the next request's head. Only
    // the exact text "0" counts as no body.
    if (name == "Content-Length" && value != "0") return true;
  }
  return false;
}

}  // namespace

struct MetricsListener::State {
  explicit State(ListenerSources s) : sources(std::move(s)) {}

  ListenerSources sources;
  asio::io_context context{1};
  // Keeps run() from returning when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // The last upstream check, made and read on the listener's thread only.
  std::optional<std::expected<void, http::Error>> upstreamResult;
  std::chrono::steady_clock::time_point upstreamCheckedAt;
  bool upstreamChecking = false;

  // Returns the cached result, success or failure, while it is under a second old, else probes.
  // After a check that finished at 10.0 s, a call at 10.9 s reuses it and one at 11.0 s probes
  // again.
  io::Task<std::expected<void, http::Error>> upstreamReady() {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (upstreamResult && now - upstreamCheckedAt < kUpstreamCheckInterval)
        co_return *upstreamResult;
      if (!upstreamChecking) break;
      // Another probe is checking; its answer serves this one too.
      asio::steady_timer pause(context, std::chrono::milliseconds(5));
      co_await pause.async_wait(io::kAwait);
    }
    // Nothing suspends between the test of this flag and setting it, so two calls on the one
    // thread cannot both start a probe.
    upstreamChecking = true;
    auto result = co_await sources.probeUpstream();
    upstreamChecking = false;
    upstreamResult = result;
    // Taken after the probe, so a slow one does not use up its own cache interval.
    upstreamCheckedAt = std::chrono::steady_clock::now();
    co_return result;
  }

  // `line` is a reference held across suspensions; serve() keeps it, and the head it views, alive
  // until the answer is ready.
  io::Task<Answer> answer(const RequestLine& line) {
    if (line.method != "GET" && line.method != "HEAD")
      co_return Answer{404, kPlainText, "not found\n"};
    if (line.path == "/metrics") {
      Gauges gauges = sources.gauges ? sources.gauges() : Gauges{};
      co_return Answer{200, kExpositionContentType,
                       metricsPage(snapshot(), gauges, readProcessStats())};
    }
    if (line.path == "/healthz") co_return Answer{200, kPlainText, "ok\n"};
    if (line.path == "/readyz") {
      // Tested first and not changed after construction: once the self-check has failed, readiness
      // stays 503 and the upstream is not probed.
      if (sources.signingFailure) co_return Answer{503, kPlainText, *sources.signingFailure + "\n"};
      if (sources.probeUpstream) {
        auto ready = co_await upstreamReady();
        if (!ready)
          co_return Answer{
              503, kPlainText,
              "the upstream does not accept connections: " + ready.error().text + "\n"};
      }
      co_return Answer{200, kPlainText, "ok\n"};
    }
    co_return Answer{404, kPlainText, "not found\n"};
  }

  // HEAD gets the same headers as GET, Content-Length included: for "ok\n" both say 3, but only
  // GET is followed by the three bytes.
  static std::string replyBytes(const Answer& answer, bool head, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
    out += reasonOf(answer.status);
    out += "\r\nContent-Type: ";
    out += answer.contentType;
    out += "\r\nContent-Length: " + std::to_string(answer.body.size());
    out += "\r\nCache-Control: no-store\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += answer.body;
    return out;
  }

  io::Task<void> serve(tcp::socket socket) {
    std::string buffer;
    std::array<char, 2048> chunk;
    for (;;) {
      std::size_t end;
      // The buffer is searched before reading, so a second request that arrived in the same read
      // is answered without waiting for more bytes.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Tested only before another read: 8192 bytes without an end of head still allow one more
        // read of up to 2048, so the buffer stays within 10240.
        if (buffer.size() > kMaxHead) {
          std::string reply =
              replyBytes(Answer{431, kPlainText, "request head too large\n"}, false, true);
          co_await asio::async_write(socket, asio::buffer(reply), io::kAsTuple);
          co_return;
        }
        auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), io::kAsTuple);
        if (error) co_return;
        buffer.append(chunk.data(), n);
      }
      // A copy, because `line` views it until the reply is built, while the buffer is already cut
      // for the next head.
      const std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const RequestLine line = parseRequestLine(head);
      const bool close = closesAfter(head, line.http11);
      const Answer reply = co_await answer(line);
      const std::string bytes = replyBytes(reply, line.method == "HEAD", close);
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
        if (error == asio::error::operation_aborted) co_return;
        // Out of descriptors, most likely: the relay matters more; try again shortly.
        asio::steady_timer pause(context, std::chrono::milliseconds(100));
        co_await pause.async_wait(io::kAsTuple);
        continue;
      }
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }
};

MetricsListener::MetricsListener(ListenerSources sources)
    : state_(std::make_unique<State>(std::move(sources))) {}

// stop() makes run() return even with accepts and reads pending. The join must come before
// `state_` is freed, since the thread uses a raw pointer to it. There is no thread to join if
// start() was not called or failed.
MetricsListener::~MetricsListener() {
  state_->work.reset();
  state_->context.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::expected<void, std::string> MetricsListener::start(const ListenAddress& address) {
  const auto failure = [&](std::string_view step, int error) {
    return std::unexpected("metrics listener: listen tcp4 " + address.text + ": " +
                           std::string(step) + ": " + platform::systemErrorText(error));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  // Without SO_REUSEADDR a restart could fail to bind while old connections linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(address.port);
  where.sin_addr.s_addr = htonl(address.host);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return failure("bind", error);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return failure("listen", error);
  }
  asio::error_code error;
  state_->acceptor.emplace(state_->context);
  state_->acceptor->assign(tcp::v4(), fd, error);
  // The acceptor owns the descriptor only once assign() succeeds, so here it still has to be
  // closed by hand.
  if (error) {
    ::close(fd);
    return std::unexpected("metrics listener: " + error.message());
  }
  State* state = state_.get();
  // Only queued here; it first runs when the new thread enters run(). A second successful start()
  // is not allowed: assigning over a joinable std::thread terminates the process.
  asio::co_spawn(state->context, state->acceptLoop(), asio::detached);
  state->thread = std::thread([state] { state->context.run(); });
  return {};
}

}  // namespace sigproxy::metrics
