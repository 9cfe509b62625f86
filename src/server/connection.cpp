#include "server/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "http/chunked.hpp"
#include "http/multipart.hpp"
#include "platform/metrics/counters.hpp"
#include "platform/socket_write.hpp"
#include "platform/thread_pools.hpp"
#include "server/http_date.hpp"
#include "server/memory_release.hpp"
#include "server/read_buffer.hpp"
#include "server/reply_writer.hpp"
#include "server/request_parser.hpp"
#include "server/server.hpp"

namespace sigproxy::server {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Bodies up to this size are copied behind their head so both go out in one write; larger ones
// are written from where they are.
constexpr std::size_t kInlineBodyLimit = 16 * 1024;
// A request body read from the socket starts with this much room and doubles as it fills.
constexpr std::size_t kBodyReadBlock = 16 * 1024;
// Replies to pipelined requests are flushed together, but not beyond this much.
constexpr std::size_t kPendingOutputLimit = 64 * 1024;
// A context whose buffers grew past this is not kept for the next request.
// Pools are per worker thread and small: enough to serve a busy loop without allocating, not so
// much that memory stays taken after a burst of connections has gone.
constexpr std::size_t kPooledContextCapacity = 16 * 1024;
constexpr std::size_t kMaxPooledContexts = 8;
constexpr std::size_t kMaxPooledOutputs = 8;
constexpr std::size_t kPooledOutputCapacity = 16 * 1024;

// Write buffers, like read buffers, are held only while a connection has something to write;
// a waiting connection gives its buffer back to the thread's pool.
struct OutputBuffers;
std::vector<std::string>& outputPool() {
  return platform::ThreadPool<OutputBuffers, std::vector<std::string>>::get();
}

// A string's capacity before it ever allocates (its inline buffer).
const std::size_t kInlineCapacity = std::string().capacity();

void returnOutputBuffer(std::string& buffer) {
  if (buffer.capacity() <= kInlineCapacity) return;
  auto& pool = outputPool();
  if (buffer.capacity() <= kPooledOutputCapacity && pool.size() < kMaxPooledOutputs) {
    buffer.clear();
    pool.push_back(std::move(buffer));
  }
  // Assigning an empty string would keep the allocation; swapping gives it up.
  std::string().swap(buffer);
}

void takeOutputBuffer(std::string& buffer) {
  auto& pool = outputPool();
  if (buffer.capacity() > kInlineCapacity || pool.empty()) return;
  buffer = std::move(pool.back());
  pool.pop_back();
}

// Lengthens `body` by `count` bytes that a read is about to overwrite, without zero-filling them
// where the library allows it: the caller cuts the body back to what the read delivered.
char* extendForOverwrite(std::string& body, std::size_t count) {
  const std::size_t before = body.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  body.resize_and_overwrite(before + count, [](char*, std::size_t size) { return size; });
#else
  body.resize(before + count);
#endif
  return body.data() + before;
}

void configureSocket(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  int keepAliveSeconds = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
}

// Request contexts are reused across requests and connections of one worker thread; an idle
// connection holds none.
class ContextLease {
 public:
  ContextLease() {
    if (!pool().empty()) {
      context_ = std::move(pool().back());
      pool().pop_back();
    } else {
      context_ = std::make_unique<RequestContext>();
    }
  }
  ~ContextLease() {
    if (!context_) return;
    noteLargeBodiesFreed(*context_);
    // The request is replaced whole by the next one; only the reply's buffers are reused.
    if (context_->reply.body.capacity() > kPooledContextCapacity ||
        pool().size() >= kMaxPooledContexts)
      return;
    context_->request = http::Request{};
    context_->reply.clear();
    pool().push_back(std::move(context_));
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  RequestContext& operator*() { return *context_; }
  RequestContext* operator->() { return context_.get(); }

 private:
  // Both bodies are freed whether or not the context is kept; large ones count towards a release.
  static void noteLargeBodiesFreed(const RequestContext& context) {
    std::size_t freed = 0;
    for (std::size_t capacity : {context.request.body.capacity(), context.reply.body.capacity()})
      if (capacity >= kLargeBlock) freed += capacity;
    if (freed > 0) noteLargeBlockFreed(freed);
  }
  static std::vector<std::unique_ptr<RequestContext>>& pool() {
    return platform::ThreadPool<ContextLease, std::vector<std::unique_ptr<RequestContext>>>::get();
  }
  std::unique_ptr<RequestContext> context_;
};

bool isTimeout(const asio::error_code& error) {
  return error == asio::error::timed_out;
}

http::Error networkError(const asio::error_code& error) {
  if (isTimeout(error)) return {"Request Timeout", 408};
  return {"Bad Gateway", 502};
}

// A connection keeps at most one wait for readability on its socket, whatever it is doing. While
// it is parked between requests, the wait firing starts the next request; while a request is
// with the upstream, the same wait tells whether the client went away, and if it has not fired by
// the end of the exchange it simply stays armed for the next request. One wait serves both, so a
// request costs one re-arming of the socket's readiness rather than two.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server& server) : socket_(std::move(socket)), server_(server) {
    configureSocket(socket_);
  }
  ~Connection() {
    returnOutputBuffer(out_);
    server_.activeConnections().fetch_sub(1, std::memory_order_relaxed);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits, holding no buffer and no coroutine, for the next request.
  void park() {
    phase_ = Phase::parked;
    if (!readWaitPending_) armReadWait();
  }

 private:
  enum class Phase {
    parked,      // waiting for the next request's bytes
    busy,        // a coroutine is reading, answering or closing
    exchanging,  // a request is with the handler chain (and so usually the upstream)
  };

  void armReadWait() {
    readWaitPending_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const asio::error_code& error) {
                         self->readWaitPending_ = false;
                         if (!error) self->onReadable();
                       });
  }

  void onReadable() {
    switch (phase_) {
      case Phase::parked:
        serveInCoroutine();
        return;
      case Phase::exchanging:
        checkForHangUp();
        return;
      case Phase::busy:
        return;  // the coroutine reads what came, or arms the wait again when it parks
    }
  }

  // A close (even of the sending side only) or a reset while a request is being served means
  // the client is gone: the exchange with the upstream is given up instead of holding a pooled
  // connection for nobody. Bytes of a pipelined request do not count; after those only an error
  // on the socket does (a reset, or failed keep-alive probes).
  void checkForHangUp() {
    char byte = 0;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      hangUp();
      return;
    }
    if (errorWaitPending_) return;
    errorWaitPending_ = true;
    socket_.async_wait(
        tcp::socket::wait_error,
        asio::bind_cancellation_slot(errorWaitCancel_.slot(),
                                     [self = shared_from_this()](const asio::error_code& error) {
                                       self->errorWaitPending_ = false;
                                       if (!error && self->phase_ == Phase::exchanging)
                                         self->hangUp();
                                     }));
  }

  void hangUp() {
    clientGone_ = true;
    exchangeCancel_.emit(asio::cancellation_type::terminal);
  }

  // The coroutine owns a share of the connection until it ends; the connection closes when the
  // last share (the coroutine's or a wait's) goes.
  void serveInCoroutine() {
    phase_ = Phase::busy;
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this()]() mutable -> asio::awaitable<void> {
          if (co_await self->serveWhileBusy()) {
            self->park();
          } else {
            asio::error_code ignored;
            self->socket_.close(ignored);  // ends the waits, which let go of the connection
          }
        },
        asio::bind_cancellation_slot(exchangeCancel_.slot(), asio::detached));
  }

  // Called once readable: serves requests while their bytes are at hand. True when the
  // connection is to wait, holding no buffer, for its next request; false when it is done.
  asio::awaitable<bool> serveWhileBusy() {
    buffer_.acquire();
    takeOutputBuffer(out_);
    for (;;) {
      bool keepGoing = co_await serveOneRequest();
      if (!keepGoing) co_return false;
      firstRequest_ = false;
      if (buffer_.empty()) {
        if (!co_await flush()) co_return false;
        buffer_.release();
        returnOutputBuffer(out_);
        co_return true;
      }
    }
  }

 private:
  // Reads, handles and answers one request. False when the connection is done.
  asio::awaitable<bool> serveOneRequest() {
    auto head = co_await readHead();
    if (!head) co_return false;
    const metrics::Stopwatch requestTime;

    ContextLease context;
    http::Request& request = context->request;
    request = std::move(head->request);

    if (head->expectContinue) {
      out_.append("HTTP/1.1 100 Continue\r\n\r\n");
      if (!co_await flush()) co_return false;
    }
    if (auto failure = co_await readBody(*head, request)) {
      co_await failConnection(*context, *failure);
      co_return false;
    }

    http::Reply& reply = context->reply;
    reply.clear();
    if (!isServedMethod(request.method)) {
      makeErrorReply(reply, 400, "Invalid http method");
      metrics::countServerError(400);
    } else if (const Handler* chain = server_.chainFor(request.method)) {
      HandlerResult result = co_await runWatchingForHangUp(*chain, *context);
      if (clientGone_) co_return false;  // nobody to answer
      if (!result) makeErrorReply(reply, result.error().replyStatus(), result.error().text);
    } else {
      makeErrorReply(reply, 404, "Not Found");
    }

    bool close = head->closeAfterReply || reply.closeConnection;
    ReplyFraming framing{.requestIsHead = request.method == "HEAD",
                         .closeConnection = close,
                         .echoKeepAlive = head->keepAliveRequested && !reply.closeConnection};
    requestTime.record(metrics::Timing::request);
    if (!co_await writeReply(reply, framing)) co_return false;
    if (close) {
      co_await closeGracefully();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<HandlerResult> runWatchingForHangUp(const Handler& chain,
                                                      RequestContext& context) {
    phase_ = Phase::exchanging;
    if (!readWaitPending_) armReadWait();
    HandlerResult result = co_await runChain(chain, context);
    phase_ = Phase::busy;
    // A wait for errors left armed would keep later reads from being tried at once.
    if (errorWaitPending_) errorWaitCancel_.emit(asio::cancellation_type::total);
    co_return result;
  }

  // A hang-up cancels the exchange; what is awaited next in it then ends with an exception.
  static asio::awaitable<HandlerResult> runChain(const Handler& chain, RequestContext& context) {
    try {
      co_return co_await chain(context);
    } catch (const asio::system_error& error) {
      if (error.code() != asio::error::operation_aborted) throw;
      metrics::countRelayFailure(metrics::RelayFailure::cancelled);
    }
    co_return std::unexpected(http::Error{"operation canceled"});
  }

  // Reads until a whole head is buffered. Nothing when the connection ends (answered or not).
  asio::awaitable<std::optional<RequestHead>> readHead() {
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
        co_await failWithoutContext(networkError(*readError));
      }
      co_return std::nullopt;
    }
  }

  // Reads the body whole into the request. A failure to answer, if any.
  asio::awaitable<std::optional<http::Error>> readBody(const RequestHead& head,
                                                       http::Request& request) {
    switch (head.framing) {
      case BodyFraming::none:
        co_return std::nullopt;
      case BodyFraming::contentLength: {
        if (contentLengthTooLarge(head.contentLength))
          co_return serverError(ReadFailure::bodyTooLarge);
        auto wanted = static_cast<std::size_t>(head.contentLength);
        std::size_t fromBuffer = std::min(wanted, buffer_.size());
        request.body.assign(buffer_.data().substr(0, fromBuffer));
        buffer_.consume(fromBuffer);
        if (fromBuffer < wanted) {
          if (!co_await flush()) co_return http::Error{"Bad Gateway", 502};
          if (auto failure = co_await readBodyBytes(request.body, wanted)) co_return failure;
        }
        break;
      }
      case BodyFraming::chunked: {
        http::ChunkedDecoder decoder = requestBodyDecoder();
        for (;;) {
          auto status = decoder.feed(buffer_.data(), request.body);
          buffer_.consume(decoder.consumed());
          if (status == http::ChunkedDecoder::Status::done) break;
          if (status == http::ChunkedDecoder::Status::needMore) {
            // The decoder keeps partial lines itself, so a full buffer here is a decoder fault.
            if (buffer_.full()) co_return serverError(ReadFailure::headTooLarge);
            auto readError = co_await readMore();
            if (!readError) continue;
            if (*readError != asio::error::eof) co_return networkError(*readError);
            status = decoder.endOfInput();
          }
          co_return chunkedBodyError(decoder);
        }
        break;
      }
    }
    co_return decodeForm(head, request);
  }

  // Reads from the socket until `body` holds `wanted` bytes. Its room grows with what arrives,
  // doubling from one read block, and nothing is taken before the first byte: memory follows the
  // bytes sent, not the length announced.
  asio::awaitable<std::optional<http::Error>> readBodyBytes(std::string& body, std::size_t wanted) {
    while (body.size() < wanted) {
      const std::size_t owed = wanted - body.size();
      if (std::min(body.capacity(), wanted) - body.size() < std::min(owed, kBodyReadBlock)) {
        if (body.empty()) {
          auto [error] = co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
          if (error) co_return networkError(error);
        }
        body.reserve(std::min(wanted, std::max(2 * body.size(), kBodyReadBlock)));
      }
      const std::size_t before = body.size();
      const std::size_t room = std::min(body.capacity(), wanted) - before;
      char* tail = extendForOverwrite(body, room);
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(tail, room), kAsTuple);
      body.resize(before + (error ? 0 : n));
      if (error == asio::error::eof) co_return bodyCutShort();
      if (error) co_return networkError(error);
    }
    co_return std::nullopt;
  }

  // A multipart/form-data body with a length is held as its form, which forwarding encodes again.
  static std::optional<http::Error> decodeForm(const RequestHead& head, http::Request& request) {
    if (head.framing != BodyFraming::contentLength || head.contentLength <= 0) return std::nullopt;
    if (request.header("Content-Encoding")) return std::nullopt;
    const std::string* contentType = request.lastHeader("Content-Type");
    if (!contentType) return std::nullopt;
    auto boundary = http::multipartBoundary(*contentType);
    if (!boundary) return std::nullopt;
    auto form = http::parseMultipartForm(request.body, *boundary);
    if (!form)
      return serverError(ReadFailure::malformed,
                         "cannot read multipart/form-data body: " + form.error());
    request.form = std::move(*form);
    request.body.clear();
    return std::nullopt;
  }

  // Reads more bytes into the read buffer, flushing pending replies first. An error, if any.
  asio::awaitable<std::optional<asio::error_code>> readMore() {
    if (!co_await flush()) co_return asio::error::broken_pipe;
    std::size_t available = 0;
    char* space = buffer_.spaceAtEnd(available);
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(space, available), kAsTuple);
    if (error) co_return error;
    buffer_.commit(n);
    co_return std::nullopt;
  }

  asio::awaitable<bool> writeReply(http::Reply& reply, const ReplyFraming& framing) {
    metrics::countReply(reply.status);
    appendReplyHead(out_, reply, framing, currentHttpDate());
    bool sendsBody = replySendsBody(reply, framing.requestIsHead) && !reply.body.empty();
    if (sendsBody && reply.body.size() > kInlineBodyLimit) {
      std::array<asio::const_buffer, 2> pieces{asio::buffer(out_), asio::buffer(reply.body)};
      auto [error, n] = co_await platform::writeToSocket(socket_, pieces);
      out_.clear();
      co_return !error;
    }
    if (sendsBody) out_.append(reply.body);
    if (out_.size() >= kPendingOutputLimit) co_return co_await flush();
    co_return true;
  }

  asio::awaitable<bool> flush() {
    if (out_.empty()) co_return true;
    const std::array<asio::const_buffer, 1> pieces{asio::buffer(out_)};
    auto [error, n] = co_await platform::writeToSocket(socket_, pieces);
    out_.clear();
    co_return !error;
  }

  asio::awaitable<void> failWithoutContext(const http::Error& error) {
    ContextLease context;
    co_await failConnection(*context, error);
  }

  // A server-level error: the error reply, marked to close, and the connection closed.
  asio::awaitable<void> failConnection(RequestContext& context, const http::Error& error) {
    makeErrorReply(context.reply, error.replyStatus(), error.text);
    metrics::countServerError(error.replyStatus());
    ReplyFraming framing{.requestIsHead = false, .closeConnection = true, .echoKeepAlive = false};
    if (co_await writeReply(context.reply, framing) && co_await flush()) co_await closeGracefully();
  }

  // Closing with unread input would reset the connection and could destroy the reply on its way,
  // so stop sending first and drain what the client still sends, for a short while.
  asio::awaitable<void> closeGracefully() {
    if (!co_await flush()) co_return;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket_.get_executor(), std::chrono::seconds(1));
    co_await (drainInput() || deadline.async_wait(asio::use_awaitable));
  }

  asio::awaitable<void> drainInput() {
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < 1024 * 1024) {
      auto [error, n] = co_await socket_.async_read_some(asio::buffer(sink), kAsTuple);
      if (error) co_return;
      drained += n;
    }
  }

  tcp::socket socket_;
  Server& server_;
  ReadBuffer buffer_;
  std::string out_;
  asio::cancellation_signal exchangeCancel_;
  asio::cancellation_signal errorWaitCancel_;
  Phase phase_ = Phase::busy;
  bool firstRequest_ = true;
  bool readWaitPending_ = false;
  bool errorWaitPending_ = false;
  bool clientGone_ = false;
};

}  // namespace

void startServing(tcp::socket socket, Server& server) {
  std::make_shared<Connection>(std::move(socket), server)->park();
}

}  // namespace sigproxy::server
