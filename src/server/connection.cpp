#include "server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "io/completion.hpp"
#include "io/socket_write.hpp"
#include "io/task.hpp"
#include "metrics/counters.hpp"
#include "platform/extend_for_overwrite.hpp"
#include "platform/thread_pools.hpp"
#include "server/http_date.hpp"
#include "server/read_buffer.hpp"
#include "server/readiness_watch.hpp"
#include "server/reply_writer.hpp"
#include "server/request_body.hpp"
#include "server/request_parser.hpp"
#include "server/request_pools.hpp"
#include "server/server_replies.hpp"

namespace sigproxy::server {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A request body read from the socket starts with this much room and doubles as it fills.
constexpr std::size_t kBodyReadBlock = 16 * 1024;
// Replies to pipelined requests are flushed together, but not beyond this much.
constexpr std::size_t kPendingOutputLimit = 64 * 1024;

void configureSocket(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  int keepAliveSeconds = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
}

bool isTimeout(const asio::error_code& error) {
  return error == asio::error::timed_out;
}

// Tells the body reader how reading from the socket ended: a clean close, or an error.
void readEnded(RequestBodyReader& reader, const asio::error_code& error) {
  if (error == asio::error::eof) {
    reader.endOfInput();
  } else {
    reader.readFailed(isTimeout(error));
  }
}

// The socket side of a connection: its readiness watch (see ReadinessWatch) and the coroutine
// that serves requests while their bytes are at hand. Between requests only the watch's wait is
// out; the coroutine, its frame and its buffers exist only while there is something to serve.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ConnectionSite site) : socket_(std::move(socket)), site_(site) {
    configureSocket(socket_);
  }
  ~Connection() {
    returnOutputBuffer(out_);
    site_.activeConnections.fetch_sub(1, std::memory_order_relaxed);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() { on(Event::parks); }

 private:
  using Event = ReadinessWatch::Event;
  using Action = ReadinessWatch::Action;

  // Readiness: every event goes through the watch, which says what to do.
  void on(Event event) {
    switch (watch_.apply(event)) {
      case Action::none:
        return;
      case Action::armReadWait:
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const asio::error_code& error) {
                             if (!error) self->on(Event::readable);
                           });
        return;
      case Action::startServing:
        serveInCoroutine();
        return;
      case Action::checkForHangUp:
        on(clientClosed() ? Event::clientGone : Event::clientStays);
        return;
      case Action::armErrorWait:
        socket_.async_wait(tcp::socket::wait_error,
                           asio::bind_cancellation_slot(
                               errorWaitCancel_.slot(),
                               [self = shared_from_this()](const asio::error_code& error) {
                                 if (!error) self->on(Event::clientGone);
                               }));
        return;
      case Action::cancelExchange:
        exchangeCancel_.emit(asio::cancellation_type::terminal);
        return;
      case Action::stopErrorWait:
        errorWaitCancel_.emit(asio::cancellation_type::total);
        return;
    }
  }

  // A close (even of the sending side only) or a reset, seen without reading.
  bool clientClosed() {
    char byte = 0;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // The coroutine owns a share of the connection until it ends; the connection closes when the
  // last share (the coroutine's or a wait's) goes.
  void serveInCoroutine() {
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this()]() mutable -> io::Task<void> {
          if (co_await self->serveWhileReadable()) {
            self->on(Event::parks);
          } else {
            asio::error_code ignored;
            self->socket_.close(ignored);  // ends the waits, which let go of the connection
          }
        },
        asio::bind_cancellation_slot(exchangeCancel_.slot(), asio::detached));
  }

  // The request flow. Serves requests one after another while their bytes are at hand. True
  // when the connection is to park, holding no buffer, for its next request; false when it is
  // done (closed by the rules, after a server-level error, or by the client).
  io::Task<bool> serveWhileReadable() {
    buffer_.acquire();
    takeOutputBuffer(out_);
    for (;;) {
      auto head = co_await readHead();
      if (!head) co_return false;
      const metrics::Stopwatch requestTime;
      ContextLease context;
      http::Request& request = context->request;
      request = std::move(head->request);

      if (head->expectContinue) {
        out_.append(kContinueHead);
        if (!co_await flush()) co_return false;
      }
      if (auto failure = co_await readBody(*head, request)) {
        co_await failConnection(*context, *failure);
        co_return false;
      }

      http::Reply& reply = context->reply;
      reply.clear();
      if (!isServedMethod(request.method)) {
        makeErrorReply(reply, kInvalidMethod.status, kInvalidMethod.text);
        metrics::countServerError(kInvalidMethod.status);
      } else if (const Handler* chain = site_.routes.chainFor(request.method)) {
        HandlerResult result = co_await runWatchingForHangUp(*chain, *context);
        if (watch_.state() == ReadinessWatch::State::hungUp) co_return false;  // nobody to answer
        if (!result) makeErrorReply(reply, result.error().replyStatus(), result.error().text);
      } else {
        makeErrorReply(reply, kNoRoute.status, kNoRoute.text);
      }

      const bool close = head->closeAfterReply || reply.closeConnection;
      const ReplyFraming framing{
          .requestIsHead = request.method == "HEAD",
          .closeConnection = close,
          .echoKeepAlive = head->keepAliveRequested && !reply.closeConnection};
      requestTime.record(metrics::Timing::request);
      if (!co_await writeReply(reply, framing)) co_return false;
      if (close) {
        co_await closeGracefully();
        co_return false;
      }
      firstRequest_ = false;
      if (buffer_.empty()) {
        if (!co_await flush()) co_return false;
        buffer_.release();
        returnOutputBuffer(out_);
        co_return true;
      }
    }
  }

  io::Task<HandlerResult> runWatchingForHangUp(const Handler& chain, RequestContext& context) {
    on(Event::exchangeStarts);
    HandlerResult result = co_await runChain(chain, context);
    on(Event::exchangeEnds);
    co_return result;
  }

  // A hang-up cancels the exchange; what is awaited next in it then ends with an exception.
  static io::Task<HandlerResult> runChain(const Handler& chain, RequestContext& context) {
    try {
      co_return co_await chain(context);
    } catch (const asio::system_error& error) {
      if (error.code() != asio::error::operation_aborted) throw;
      metrics::countRelayFailure(metrics::RelayFailure::cancelled);
    }
    co_return std::unexpected(http::Error{std::string(kExchangeCancelledText)});
  }

  // Reads until a whole head is buffered. Nothing when the connection ends (answered or not).
  io::Task<std::optional<RequestHead>> readHead() {
    for (;;) {
      if (!buffer_.empty()) {
        HeadParseResult parsed = parseRequestHead(buffer_.data());
        if (parsed.status == HeadParseResult::Status::complete) {
          buffer_.consume(parsed.consumed);
          co_return std::move(parsed.head);
        }
        if (parsed.status != HeadParseResult::Status::needMore) {
          co_await failWithoutContext(parsed.error);
          co_return std::nullopt;
        }
      }
      auto readError = co_await readMore();
      if (!readError) continue;
      bool nothingYet = buffer_.empty();
      // Before the first byte of a request, a closed or failed connection just ends; only the
      // very first request of a connection reports a failure other than a clean close.
      if (nothingYet && (!firstRequest_ || *readError == asio::error::eof)) co_return std::nullopt;
      if (*readError == asio::error::eof) {
        if (auto cutShort = headCutShort(buffer_.data())) co_await failWithoutContext(*cutShort);
      } else {
        co_await failWithoutContext(readFailed(isTimeout(*readError)));
      }
      co_return std::nullopt;
    }
  }

  // Reads the body whole into the request: the reader decides, the connection only reads and
  // feeds. The error reply when the body cannot be read.
  io::Task<std::optional<http::Error>> readBody(const RequestHead& head, http::Request& request) {
    RequestBodyReader reader(head);
    for (;;) {
      if (reader.status() == RequestBodyReader::Status::needMore) {
        reader.feed(buffer_.data(), request);
        buffer_.consume(reader.consumed());
      }
      if (reader.status() == RequestBodyReader::Status::complete) co_return std::nullopt;
      if (reader.status() == RequestBodyReader::Status::failed) co_return reader.error();
      if (reader.bodyBytesOwed() > 0) {
        co_await readOwedBodyBytes(reader, request);
        continue;
      }
      // The reader takes all it is fed while it needs more, so a full buffer is a reader fault.
      if (buffer_.full()) co_return kHeadTooLarge.error();
      if (auto readError = co_await readMore()) readEnded(reader, *readError);
    }
  }

  // Reads from the socket straight onto the end of the body what its length still owes. Its
  // room grows with what arrives, doubling from one read block, and nothing is taken before the
  // first byte: memory follows the bytes sent, not the length announced.
  io::Task<void> readOwedBodyBytes(RequestBodyReader& reader, http::Request& request) {
    if (!co_await flush()) {
      reader.readFailed(false);
      co_return;
    }
    std::string& body = request.body;
    while (std::size_t owed = reader.bodyBytesOwed()) {
      const std::size_t wanted = body.size() + owed;
      if (std::min(body.capacity(), wanted) - body.size() < std::min(owed, kBodyReadBlock)) {
        if (body.empty()) {
          auto [error] = co_await socket_.async_wait(tcp::socket::wait_read, io::kAsTuple);
          if (error) {
            readEnded(reader, error);
            co_return;
          }
        }
        body.reserve(std::min(wanted, std::max(2 * body.size(), kBodyReadBlock)));
      }
      const std::size_t before = body.size();
      const std::size_t room = std::min(body.capacity(), wanted) - before;
      char* tail = platform::extendForOverwrite(body, room);
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(tail, room), io::kAsTuple);
      body.resize(before + (error ? 0 : n));
      if (error) {
        readEnded(reader, error);
      } else {
        reader.bodyBytesRead(request, n);
      }
    }
  }

  // Reads more bytes into the read buffer, flushing pending replies first. An error, if any.
  io::Task<std::optional<asio::error_code>> readMore() {
    if (!co_await flush()) co_return asio::error::broken_pipe;
    std::size_t available = 0;
    char* space = buffer_.spaceAtEnd(available);
    auto [error, n] =
        co_await socket_.async_read_some(asio::buffer(space, available), io::kAsTuple);
    if (error) co_return error;
    buffer_.commit(n);
    co_return std::nullopt;
  }

  io::Task<bool> writeReply(http::Reply& reply, const ReplyFraming& framing) {
    metrics::countReply(reply.status);
    appendReplyHead(out_, reply, framing, currentHttpDate());
    bool sendsBody = replySendsBody(reply, framing.requestIsHead) && !reply.body.empty();
    if (sendsBody && reply.body.size() > kInlineBodyLimit) {
      std::array<asio::const_buffer, 2> pieces{asio::buffer(out_), asio::buffer(reply.body)};
      auto [error, n] = co_await io::writeToSocket(socket_, pieces);
      out_.clear();
      co_return !error;
    }
    if (sendsBody) out_.append(reply.body);
    if (out_.size() >= kPendingOutputLimit) co_return co_await flush();
    co_return true;
  }

  io::Task<bool> flush() {
    if (out_.empty()) co_return true;
    const std::array<asio::const_buffer, 1> pieces{asio::buffer(out_)};
    auto [error, n] = co_await io::writeToSocket(socket_, pieces);
    out_.clear();
    co_return !error;
  }

  io::Task<void> failWithoutContext(const http::Error& error) {
    ContextLease context;
    co_await failConnection(*context, error);
  }

  // A server-level error: the error reply, marked to close, and the connection closed.
  io::Task<void> failConnection(RequestContext& context, const http::Error& error) {
    makeErrorReply(context.reply, error.replyStatus(), error.text);
    metrics::countServerError(error.replyStatus());
    ReplyFraming framing{.requestIsHead = false, .closeConnection = true, .echoKeepAlive = false};
    if (co_await writeReply(context.reply, framing) && co_await flush()) co_await closeGracefully();
  }

  // Closing with unread input would reset the connection and could destroy the reply on its way,
  // so stop sending first and drain what the client still sends, for a short while.
  io::Task<void> closeGracefully() {
    if (!co_await flush()) co_return;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket_.get_executor(), std::chrono::seconds(1));
    co_await (drainInput() || deadline.async_wait(io::kAwait));
  }

  io::Task<void> drainInput() {
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < 1024 * 1024) {
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(sink), io::kAsTuple);
      if (error) co_return;
      drained += n;
    }
  }

  tcp::socket socket_;
  ConnectionSite site_;
  ReadBuffer buffer_;
  std::string out_;
  ReadinessWatch watch_;
  asio::cancellation_signal exchangeCancel_;
  asio::cancellation_signal errorWaitCancel_;
  bool firstRequest_ = true;
};

}  // namespace

void startServing(tcp::socket socket, ConnectionSite site) {
  std::make_shared<Connection>(std::move(socket), site)->start();
}

}  // namespace sigproxy::server
