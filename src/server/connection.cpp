#include "server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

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
#include "io/reactor_readiness.hpp"
#include "io/resumer.hpp"
#include "io/socket_write.hpp"
#include "io/task.hpp"
#include "metrics/counters.hpp"
#include "platform/extend_for_overwrite.hpp"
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
// The connection's own read (see ReadinessWatch) takes at most this much: a short request whole,
// the start of a longer one. It is part of every idle connection.
constexpr std::size_t kOwnReadSize = 96;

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
// that serves requests while their bytes are at hand. Between requests only the own read is
// out; the coroutine, its frame and its buffers exist only while there is something to serve.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // ownBytes_ is left unset on purpose (see there).
  // cppcheck-suppress uninitMemberVar
  Connection(tcp::socket socket, ConnectionSite site) : socket_(std::move(socket)), site_(site) {
    configureSocket(socket_);
    io::reportPeerClose(socket_);  // see startOwnRead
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
      case Action::armRead:
        // What the last own read brought is still to be taken: it stands for this one.
        if (!ownReadSettled()) {
          on(Event::readable);
          return;
        }
        startOwnRead();
        return;
      case Action::startServing:
        serveInCoroutine();
        return;
      case Action::judgeRead:
        on(ownEnd_ ? Event::clientGone : Event::clientStays);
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

  // The own read: started only with nothing left of the last one. A close (even of the sending
  // side only) or a reset is kept as the end of the input, bytes until the coroutine takes them.
  // When it waited for the loop's readiness report and nothing else on the socket waited
  // meanwhile, it completes straight after that report; a short one after a report of bytes
  // alone (no close behind them) tells the loop the socket is drained, and the next one waits for
  // a report without a try.
  void startOwnRead() {
    if (io::mayHaveInput(socket_)) {
      // Tried at once here rather than by the runtime, so that finding nothing (not even a
      // close) tells the loop the socket is drained: the read below then waits for its report.
      const ssize_t n =
          ::recv(socket_.native_handle(), ownBytes_.data(), ownBytes_.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (n > 0) {
          ownCount_ = static_cast<std::size_t>(n);
        } else {
          ownEnd_ = asio::error_code(errno, asio::system_category());
        }
        on(Event::readable);
        return;
      }
      if (n == 0) {
        ownEnd_ = asio::error::eof;
        on(Event::readable);
        return;
      }
      if (errno != EINTR) io::markDrained(socket_);
    }
    ownReadOut_ = true;
    ownReadShared_ = false;
    const bool waitsForReport = !io::mayHaveInput(socket_);
    socket_.async_read_some(
        asio::buffer(ownBytes_),
        [self = shared_from_this(), waitsForReport](const asio::error_code& error, std::size_t n) {
          self->ownReadOut_ = false;
          if (error) {
            self->ownEnd_ = error;
          } else {
            self->ownCount_ = n;
            if (waitsForReport && !self->ownReadShared_ && n < self->ownBytes_.size() &&
                io::lastReportWasBytesOnly(self->socket_))
              io::markDrained(self->socket_);
          }
          if (self->ownReadWaiter_) {
            auto resume = std::move(*self->ownReadWaiter_);
            self->ownReadWaiter_.reset();
            resume();
          }
          if (error != asio::error::operation_aborted) self->on(Event::readable);
        });
  }

  // Nothing of the own read is out or left for the coroutine to take.
  bool ownReadSettled() const { return !ownReadOut_ && ownCount_ == 0 && !ownEnd_; }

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
      // Parks with nothing left to take; an own read still out stays out for the next request.
      if (buffer_.empty() && ownCount_ == 0 && !ownEnd_) {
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
      if (reader.bodyBytesOwed() > 0 && ownReadSettled()) {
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
  // What the own read brought comes first; when it is still out (after an exchange, with part
  // of the next request already buffered), it is waited for, since it takes the next bytes.
  io::Task<std::optional<asio::error_code>> readMore() {
    if (!co_await flush()) co_return asio::error::broken_pipe;
    if (ownReadOut_) {
      co_await io::suspendUntilResumed<>(
          [this](io::Resumer<> resume) { ownReadWaiter_.emplace(std::move(resume)); });
    }
    std::size_t available = 0;
    char* space = buffer_.spaceAtEnd(available);
    if (ownCount_ > 0) {
      const bool filled = ownCount_ == ownBytes_.size();
      const std::size_t taken = std::min(available, ownCount_);
      std::memcpy(space, ownBytes_.data(), taken);
      std::memmove(ownBytes_.data(), ownBytes_.data() + taken, ownCount_ - taken);
      ownCount_ -= taken;
      buffer_.commit(taken);
      // A full own read may have left more behind: what is there now is taken too, as one read
      // into the buffer would have (pipelined requests are then answered in one write). A close
      // or an error is left for the next read to meet.
      if (filled && ownCount_ == 0 && taken < available) {
        const ssize_t more =
            ::recv(socket_.native_handle(), space + taken, available - taken, MSG_DONTWAIT);
        if (more > 0) buffer_.commit(static_cast<std::size_t>(more));
      }
      co_return std::nullopt;
    }
    if (ownEnd_) co_return ownEnd_;
    auto [error, n] =
        co_await socket_.async_read_some(asio::buffer(space, available), io::kAsTuple);
    if (error) co_return error;
    buffer_.commit(n);
    co_return std::nullopt;
  }

  // Writes every byte of `pieces`. One that must wait for room in the socket shares the loop's
  // readiness reports with the own read, if that is out (see startOwnRead).
  template <std::size_t N>
  io::Task<std::tuple<asio::error_code, std::size_t>> send(
      std::array<asio::const_buffer, N> pieces) {
    asio::error_code error;
    const std::size_t sent = io::sendAtOnce(socket_.native_handle(), pieces.data(), N, error);
    if (error || sent == asio::buffer_size(pieces)) co_return std::tuple{error, sent};
    ownReadShared_ = true;
    std::size_t skip = sent;
    for (asio::const_buffer& piece : pieces) {
      const std::size_t cut = std::min(skip, piece.size());
      piece += cut;
      skip -= cut;
    }
    auto [restError, restSent] = co_await io::writeToSocket(socket_, pieces);
    co_return std::tuple{restError, sent + restSent};
  }

  io::Task<bool> writeReply(http::Reply& reply, const ReplyFraming& framing) {
    metrics::countReply(reply.status);
    appendReplyHead(out_, reply, framing, currentHttpDate());
    bool sendsBody = replySendsBody(reply, framing.requestIsHead) && !reply.body.empty();
    if (sendsBody && reply.body.size() > kInlineBodyLimit) {
      std::array<asio::const_buffer, 2> pieces{asio::buffer(out_), asio::buffer(reply.body)};
      auto [error, n] = co_await send(pieces);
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
    auto [error, n] = co_await send(pieces);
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
  // Left unset: only the bytes a receive has put here (ownCount_ of them) are ever read, and
  // clearing it would cost every connection a write of the whole block.
  std::array<char, kOwnReadSize> ownBytes_;
  std::size_t ownCount_ = 0;  // bytes of the own read the coroutine has not taken yet
  asio::error_code ownEnd_;   // how the own read ended the input, if it did
  bool ownReadOut_ = false;
  bool ownReadShared_ = false;  // a write waited for room while the own read was out
  std::optional<io::Resumer<>> ownReadWaiter_;  // the coroutine, waiting for the own read
  asio::cancellation_signal exchangeCancel_;
  asio::cancellation_signal errorWaitCancel_;
  bool firstRequest_ = true;
};

}  // namespace

void startServing(tcp::socket socket, ConnectionSite site) {
  std::make_shared<Connection>(std::move(socket), site)->start();
}

}  // namespace sigproxy::server
