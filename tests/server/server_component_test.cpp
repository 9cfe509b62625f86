// The server in-process with a small concurrency limit: connections past the limit get the fixed
// 503 bytes and are closed, while the ones being served go on undisturbed.

#include "io/completion.hpp"
#include "io/task.hpp"
#include "server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace sigproxy::server {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds both the polling in waitUntil and each single wait for data in Client, so a stuck server
// fails a test instead of hanging it there.
constexpr auto kTimeout = std::chrono::seconds(5);

// Checks at once and then about every 2 ms, because the watched values are changed by server
// threads that give no signal. The condition must therefore be something that can be read from
// another thread, such as an atomic.
bool waitUntil(const std::function<bool()>& condition) {
  auto deadline = Clock::now() + kTimeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A blocking loopback client; every read has a deadline.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves -1, which connected() reports. Success shows only that the kernel
    // queued the connection; the server may not have accepted it yet.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor lets the destructor run after an explicit close without closing a
    // number that may belong to something else by then.
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A partial write counts as failure.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the buffered bytes hold a head and the body its Content-Length announces.
  std::string readReply() {
    for (;;) {
      std::size_t headEnd = buffer_.find("\r\n\r\n");
      std::size_t length = buffer_.find("\r\nContent-Length: ");
      // The length line must lie before the end of the head, so similar text in a body is not
      // taken for it.
      if (headEnd != std::string::npos && length != std::string::npos && length < headEnd) {
        // 18 is the size of "\r\nContent-Length: " and 4 that of the empty line's "\r\n\r\n".
        // stoul stops at the CR behind the digits.
        std::size_t end = headEnd + 4 + std::stoul(buffer_.substr(length + 18));
        if (buffer_.size() >= end) {
          std::string reply = buffer_.substr(0, end);
          // Bytes past this reply stay buffered for the next call.
          buffer_.erase(0, end);
          return reply;
        }
      }
      // On a close or timeout the partial bytes are handed out, so the failed comparison can show
      // them.
      if (!fill()) return std::exchange(buffer_, {});
    }
  }
  // Everything until the peer closes; `closed` tells whether it did before the deadline.
  std::string readUntilClose(bool& closed) {
    while (fill()) {
    }
    // fill() also returns false on a timeout, so only this flag tells a close from a silent peer.
    closed = peerClosed_;
    return std::exchange(buffer_, {});
  }

 private:
  bool fill() {
    if (fd_ < 0 || peerClosed_) return false;
    pollfd waiting{fd_, POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout).count();
    if (::poll(&waiting, 1, static_cast<int>(ms)) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly end and a receive error both count as closed.
    if (n <= 0) {
      peerClosed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool peerClosed_ = false;
};

// Only the tail of a reply is compared, as its date varies. This relies on Content-Length being
// the last header line. For "/1" the body "served /1" gives 9.
std::string expectedReply(std::string_view path) {
  std::string body = "served " + std::string(path);
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server limited to two connections whose handler holds every request until released.
class ConcurrencyLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listenFd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
    // Listening starts before the serving thread does, so clients can connect at once.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listenFd_, 64), 0);
    ASSERT_EQ(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);

    server_.handle("GET", [this](RequestContext& context) -> io::Task<HandlerResult> {
      // Counted before the wait, so a test can tell that a request is being held and its
      // connection occupies a place.
      entered_.fetch_add(1);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!released_.load()) {
        timer.expires_after(std::chrono::milliseconds(2));
        // Awaiting the timer suspends the coroutine instead of blocking its worker thread, so held
        // requests do not stop the server from doing other work.
        co_await timer.async_wait(io::kAwait);
      }
      context.reply.body = "served " + context.request.target;
      co_return HandlerResult{};
    });
    // The handler is registered before this thread starts. stopText_ is a plain string written by
    // it, so it may be read only after the join.
    serving_ = std::thread([this] { stopText_ = server_.serve(listenFd_); });
  }

  void TearDown() override {
    // The order matters: held handlers are let go first, then the shutdown makes the accept fail
    // so that serve can return. The descriptor is closed only after the join, since its number
    // could otherwise be reused while the server still holds it.
    released_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    // The shutdown test has already joined, and a failed set-up never starts the thread; joining
    // in either case would throw.
    if (serving_.joinable()) serving_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  Server server_{ServerSettings{.concurrencyLimit = 2, .workerThreads = 2}};
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> entered_{0};
  std::atomic<bool> released_{false};
  std::thread serving_;
  std::string stopText_;
};

TEST_F(ConcurrencyLimit, ConnectionPastTheLimitGetsThe503AndTheOthersAreServed) {
  Client first(port_), second(port_);
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(first.send("GET /1 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.send("GET /2 HTTP/1.1\r\n\r\n"));
  // Both places must be taken before the third client connects, or it could be served in place of
  // one of these.
  ASSERT_TRUE(waitUntil([&] { return entered_.load() == 2; }));

  // The third sends nothing: the reply is written without reading.
  Client third(port_);
  ASSERT_TRUE(third.connected());
  bool closed = false;
  std::string rejected = third.readUntilClose(closed);
  EXPECT_TRUE(closed);
  // A pattern is needed only for the date. regex_match covers the entire reply, so extra bytes
  // after the 73-byte body would fail too.
  static const std::regex k503(
      "HTTP/1\\.1 503 Service Unavailable\r\nConnection: close\r\n"
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
      "Content-Type: text/plain\r\nContent-Length: 73\r\n\r\n"
      "The connection cannot be served because Server\\.Concurrency limit exceeded");
  EXPECT_TRUE(std::regex_match(rejected, k503)) << rejected;
  // The refused connection never reached the handler.
  EXPECT_EQ(entered_.load(), 2);

  released_ = true;
  std::string reply = first.readReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with(expectedReply("/1"))) << reply;
  reply = second.readReply();
  EXPECT_TRUE(reply.ends_with(expectedReply("/2"))) << reply;

  // The open ones go on serving, and once one of them has gone a new connection is served.
  ASSERT_TRUE(second.send("GET /2again HTTP/1.1\r\n\r\n"));
  // released_ stays true from here on, so later requests are answered without being held.
  EXPECT_TRUE(second.readReply().ends_with(expectedReply("/2again")));
  first.close();
  // The server notices the close in its own time. Connecting before the count has dropped below 2
  // could get the 503 again.
  ASSERT_TRUE(waitUntil([&] { return server_.activeConnections().load() < 2; }));
  Client fourth(port_);
  ASSERT_TRUE(fourth.send("GET /4 HTTP/1.1\r\n\r\n"));
  reply = fourth.readReply();
  EXPECT_TRUE(reply.ends_with(expectedReply("/4"))) << reply;
}

TEST_F(ConcurrencyLimit, ServingEndsWithTheAcceptFailureOnceTheListenerIsShutDown) {
  ::shutdown(listenFd_, SHUT_RDWR);
  serving_.join();
  EXPECT_TRUE(stopText_.starts_with("accept tcp4 0.0.0.0:" + std::to_string(port_) + ": "))
      << stopText_;
}

}  // namespace
}  // namespace sigproxy::server
