#include "proxy/upstream_client.hpp"
#include "io/completion.hpp"
#include "io/task.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

namespace sigproxy::proxy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClosedBeforeFirstByte =
    "the server closed connection before returning the first response byte. Make sure the "
    "server returns 'Connection: close' response header before closing the connection";

// ---- the scripted upstream: plain blocking sockets, one thread per accepted connection ----

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads one request (head and Content-Length body); empty when the peer closed first.
std::string readRequest(int fd) {
  std::string data;
  char chunk[4096];
  std::size_t headEnd = std::string::npos;
  std::size_t total = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        headEnd += 4;
        std::size_t length = 0;
        if (const auto at = data.find("Content-Length: "); at < headEnd)
          length = std::stoul(data.substr(at + 16));
        total = headEnd + length;
      }
    }
    if (headEnd != std::string::npos && data.size() >= total) return data;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return {};
    data.append(chunk, static_cast<std::size_t>(got));
  }
}

// Blocks until the peer closes or the upstream shuts down.
void waitForClose(int fd) {
  char chunk[256];
  while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
}

// Makes the close that follows send a reset instead of a clean end of stream.
void resetOnClose(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

std::string answer(std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

void serveUntilClose(int fd, std::string_view body) {
  while (!readRequest(fd).empty()) sendAll(fd, answer(body));
}

class ScriptedUpstream {
 public:
  // `script` runs for each accepted connection with its descriptor and its number (0 first);
  // the connection is closed when the script returns.
  using Script = std::function<void(int fd, int index)>;

  explicit ScriptedUpstream(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 1024) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedUpstream() { stop(); }

  // Stops accepting and ends every connection; later connects are refused.
  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int finished() const { return finished_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int index = accepted_.fetch_add(1);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd, index] {
        script_(fd, index);
        {
          std::lock_guard lock(mutex_);
          std::erase(open_, fd);
        }
        ::close(fd);
        finished_.fetch_add(1);
      });
    }
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;  // only the acceptor adds, before stop() joins them
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> stopped_{false};
};

// ---- the client side: one event loop on a thread of its own ----

// Declared before the client in each test: a client must go before the loops its idle
// connections are registered with.
class ClientLoop {
 public:
  ClientLoop() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~ClientLoop() {
    work_.reset();
    thread_.join();
  }

  asio::io_context& context() { return context_; }

  std::future<std::expected<void, UpstreamFailure>> start(UpstreamClient& client,
                                                          const OutgoingRequest& request,
                                                          http::Reply& reply,
                                                          http::BodyFollower* follower = nullptr) {
    return asio::co_spawn(context_, client.exchange(request, reply, follower), asio::use_future);
  }

  std::expected<void, UpstreamFailure> run(UpstreamClient& client, const OutgoingRequest& request,
                                           http::Reply& reply,
                                           http::BodyFollower* follower = nullptr) {
    return start(client, request, reply, follower).get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

const std::string kPostBody = "payload";

OutgoingRequest request(std::string_view method) {
  OutgoingRequest out;
  out.method = method;
  const bool withBody = method != "GET" && method != "HEAD";
  out.head = std::string(method) + " /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (withBody) out.head += "Content-Length: " + std::to_string(kPostBody.size()) + "\r\n";
  out.head += "\r\n";
  if (withBody) out.requestBody = &kPostBody;
  return out;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

UpstreamSettings quickSettings() {
  UpstreamSettings settings;
  settings.idleLimit = 200ms;
  settings.recordSweepInterval = 50ms;
  settings.connectTimeout = 300ms;
  return settings;
}

// ---- reuse and reaping ----

TEST(UpstreamClient, ReusesOneConnectionAndOpensANewOneAfterTheIdleLimit) {
  ScriptedUpstream upstream([](int fd, int) { serveUntilClose(fd, "ok"); });
  ClientLoop loop;
  UpstreamClient client(upstream.port(), quickSettings());
  http::Reply reply;
  reply.add("Access-Control-Allow-Origin", "*");  // what an earlier layer left is cleared

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(loop.run(client, request("GET"), reply).has_value());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
    EXPECT_TRUE(reply.headers.empty());
  }
  EXPECT_EQ(upstream.accepted(), 1);
  EXPECT_EQ(client.idleConnections(), 1u);

  // The cleaner closes the idle connection, then the record goes with nothing left in it.
  ASSERT_TRUE(eventually([&] { return upstream.finished() == 1; }));
  EXPECT_EQ(client.openConnections(), 0u);
  ASSERT_TRUE(eventually([&] { return !client.hasRecord(); }));

  ASSERT_TRUE(loop.run(client, request("GET"), reply).has_value());
  EXPECT_EQ(upstream.accepted(), 2);
  EXPECT_EQ(client.openConnections(), 1u);
}

// A connection that has served on two loops is registered with both: the cleaner's close takes it
// out of both and closes it once, so the upstream sees it end.
TEST(UpstreamClient, ConnectionUsedOnTwoLoopsIsClosedByTheCleaner) {
  ScriptedUpstream upstream([](int fd, int) { serveUntilClose(fd, "ok"); });
  ClientLoop first;
  ClientLoop second;
  UpstreamClient client(upstream.port(), quickSettings());
  http::Reply reply;
  for (ClientLoop* loop : {&first, &second, &first, &second}) {
    ASSERT_TRUE(loop->run(client, request("GET"), reply).has_value());
    EXPECT_EQ(reply.body, "ok");
  }
  EXPECT_EQ(upstream.accepted(), 1);

  ASSERT_TRUE(eventually([&] { return upstream.finished() == 1; }));
  EXPECT_EQ(client.openConnections(), 0u);
  for (ClientLoop* loop : {&second, &first}) {
    ASSERT_TRUE(loop->run(client, request("GET"), reply).has_value());
    EXPECT_EQ(reply.body, "ok");
  }
  EXPECT_EQ(upstream.accepted(), 2);
}

TEST(UpstreamClient, IdleConnectionClosedByTheUpstreamIsNotUsed) {
  // The first connection answers once and then closes without saying so.
  ScriptedUpstream upstream([](int fd, int index) {
    if (index == 0) {
      readRequest(fd);
      sendAll(fd, answer("first"));
      return;
    }
    serveUntilClose(fd, "second");
  });
  ClientLoop loop;
  UpstreamClient client(upstream.port());
  http::Reply reply;
  ASSERT_TRUE(loop.run(client, request("GET"), reply).has_value());
  ASSERT_TRUE(eventually([&] { return upstream.finished() == 1; }));

  auto result = loop.run(client, request("POST"), reply);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(reply.body, "second");
  EXPECT_EQ(upstream.accepted(), 2);
  EXPECT_EQ(client.openConnections(), 1u);
}

// ---- attempts ----

// A connection takes the request and ends without a byte of answer. Methods without side
// effects go again; any other goes again only when the connection was an idle one from the pool
// (the upstream may have closed it before the request came), never when it was opened for the
// request, since the upstream may then have read and acted on it.
struct BeforeFirstByteCase {
  const char* name;
  std::string_view method;
  bool reused;  // the failing connection served one exchange before and came from the pool
  bool repeated;
};

class EndedBeforeAnswering : public testing::TestWithParam<BeforeFirstByteCase> {};

TEST_P(EndedBeforeAnswering, RepeatsOnlyWhereTheUpstreamCannotHaveActed) {
  const BeforeFirstByteCase& c = GetParam();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    std::atomic<int> requestsSeen{0};
    ScriptedUpstream upstream([&c, reset, &requestsSeen](int fd, int index) {
      if (index == 0) {
        if (c.reused) {
          readRequest(fd);
          sendAll(fd, answer("first"));
        }
        if (!readRequest(fd).empty()) ++requestsSeen;
        if (reset) resetOnClose(fd);
        return;
      }
      if (!readRequest(fd).empty()) ++requestsSeen;
      sendAll(fd, answer("done"));
      serveUntilClose(fd, "done");
    });
    ClientLoop loop;
    UpstreamClient client(upstream.port());
    http::Reply reply;
    if (c.reused) {
      ASSERT_TRUE(loop.run(client, request("GET"), reply).has_value());
    }

    auto result = loop.run(client, request(c.method), reply);
    if (c.repeated) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(reply.body, "done");
      EXPECT_EQ(requestsSeen, 2);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, kClosedBeforeFirstByte);
      EXPECT_EQ(requestsSeen, 1);
      EXPECT_EQ(client.openConnections(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    UpstreamClient, EndedBeforeAnswering,
    testing::Values(BeforeFirstByteCase{"GetOnANewConnection", "GET", false, true},
                    BeforeFirstByteCase{"PutOnANewConnection", "PUT", false, true},
                    BeforeFirstByteCase{"PostOnANewConnection", "POST", false, false},
                    BeforeFirstByteCase{"DeleteOnANewConnection", "DELETE", false, false},
                    BeforeFirstByteCase{"PostOnAReusedConnection", "POST", true, true},
                    BeforeFirstByteCase{"PatchOnAReusedConnection", "PATCH", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpstreamClient, UpstreamThatNeverAnswersEndsWithTheClosedBeforeFirstByteText) {
  ScriptedUpstream upstream([](int fd, int) { readRequest(fd); });
  ClientLoop loop;
  UpstreamClient client(upstream.port());
  http::Reply reply;
  auto result = loop.run(client, request("GET"), reply);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, kClosedBeforeFirstByte);
  EXPECT_EQ(upstream.accepted(), 5);
  EXPECT_EQ(client.openConnections(), 0u);
}

struct CutShortCase {
  const char* name;
  std::string_view method;
  bool reset;
  int attempts;
  std::string_view text;
};

class BodyCutShort : public testing::TestWithParam<CutShortCase> {};

TEST_P(BodyCutShort, RepeatsOnlyMethodsThatAllowItAndEndsWithTheLastFailure) {
  const CutShortCase& c = GetParam();
  ScriptedUpstream upstream([&c](int fd, int) {
    readRequest(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    if (c.reset) resetOnClose(fd);
  });
  ClientLoop loop;
  UpstreamClient client(upstream.port());
  http::Reply reply;
  auto result = loop.run(client, request(c.method), reply);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, c.text);
  EXPECT_EQ(upstream.accepted(), c.attempts);
  EXPECT_EQ(client.openConnections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    UpstreamClient, BodyCutShort,
    testing::Values(CutShortCase{"GetClosed", "GET", false, 5, "unexpected EOF"},
                    CutShortCase{"PutClosed", "PUT", false, 5, "unexpected EOF"},
                    CutShortCase{"PostClosed", "POST", false, 1, "unexpected EOF"},
                    CutShortCase{"GetReset", "GET", true, 5, "connection reset by peer"},
                    CutShortCase{"DeleteReset", "DELETE", true, 1, "connection reset by peer"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- unasked bytes never reach another exchange ----

TEST(UpstreamClient, AnswerNobodyAskedForIsNotReadIntoTheNextExchange) {
  for (const bool sameWrite : {true, false}) {
    SCOPED_TRACE(sameWrite ? "in the same write" : "after the answer");
    std::atomic<bool> extraSent{false};
    ScriptedUpstream upstream([&](int fd, int index) {
      if (index == 0) {
        readRequest(fd);
        if (sameWrite) {
          sendAll(fd, answer("first") + answer("stray"));
        } else {
          sendAll(fd, answer("first"));
          std::this_thread::sleep_for(50ms);
          sendAll(fd, answer("stray"));
        }
        extraSent = true;
        serveUntilClose(fd, "reused");  // reached only if the client kept this connection
        return;
      }
      serveUntilClose(fd, "fresh");
    });
    ClientLoop loop;
    UpstreamClient client(upstream.port());
    http::Reply reply;
    ASSERT_TRUE(loop.run(client, request("GET"), reply).has_value());
    EXPECT_EQ(reply.body, "first");
    ASSERT_TRUE(eventually([&] { return extraSent.load(); }));
    std::this_thread::sleep_for(20ms);  // lets the stray bytes land in the socket

    ASSERT_TRUE(loop.run(client, request("GET"), reply).has_value());
    EXPECT_EQ(reply.body, "fresh");
    EXPECT_EQ(upstream.accepted(), 2);
    EXPECT_EQ(client.openConnections(), 1u);
  }
}

// The same, wherever the idle connection is taken: on its own loop before that loop has looked
// at its sockets again since the bytes came, or on another loop, with the connection's own loop
// idle or too busy to have looked at all; and where its second exchange ran on the other loop,
// so that the loop taking it again knows it from its first exchange only.
struct StrayBytesCase {
  const char* name;
  bool takenOnAnotherLoop;
  bool homeBusyWhileBytesLand;
  bool secondExchangeOnTheOtherLoop = false;
};

class StrayBytesOnAnIdleConnection : public testing::TestWithParam<StrayBytesCase> {};

TEST_P(StrayBytesOnAnIdleConnection, NeverReachTheNextCaller) {
  const StrayBytesCase& c = GetParam();
  std::atomic<bool> straySent{false};
  ScriptedUpstream upstream([&](int fd, int index) {
    if (index == 0) {
      // Two exchanges first: after the second the client knows the connection drained.
      for (const char* body : {"first", "second"}) {
        readRequest(fd);
        sendAll(fd, answer(body));
      }
      std::this_thread::sleep_for(50ms);
      sendAll(fd, answer("stray"));
      straySent = true;
      serveUntilClose(fd, "reused");  // reached only if the client kept this connection
      return;
    }
    serveUntilClose(fd, "fresh");
  });
  ClientLoop home;
  ClientLoop other;
  UpstreamClient client(upstream.port());
  http::Reply reply;
  for (const char* body : {"first", "second"}) {
    ClientLoop& loop = c.secondExchangeOnTheOtherLoop && body[0] == 's' ? other : home;
    ASSERT_TRUE(loop.run(client, request("GET"), reply).has_value());
    ASSERT_EQ(reply.body, body);
  }

  // While busy, the home loop runs one handler that returns only once the bytes have landed.
  std::promise<void> homeFree;
  const OutgoingRequest get = request("GET");
  std::future<std::expected<void, UpstreamFailure>> second;
  std::promise<void> started;
  if (c.homeBusyWhileBytesLand) {
    asio::post(home.context(), [&, freed = homeFree.get_future().share()] {
      while (!straySent) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // lets the stray bytes land in the socket
      if (!c.takenOnAnotherLoop) {
        // Started from here, the exchange takes the connection before the loop looks again.
        second = home.start(client, get, reply);
        started.set_value();
        return;
      }
      freed.wait();
    });
  } else {
    ASSERT_TRUE(eventually([&] { return straySent.load(); }));
    std::this_thread::sleep_for(20ms);
  }
  if (c.takenOnAnotherLoop) {
    ASSERT_TRUE(eventually([&] { return straySent.load(); }));
    std::this_thread::sleep_for(30ms);
    second = other.start(client, get, reply);
  } else if (c.homeBusyWhileBytesLand) {
    started.get_future().wait();
  } else {
    second = home.start(client, get, reply);
  }
  const auto result = second.get();
  homeFree.set_value();
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(reply.body, "fresh");
  EXPECT_EQ(upstream.accepted(), 2);
  EXPECT_EQ(client.openConnections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Takers, StrayBytesOnAnIdleConnection,
                         testing::Values(StrayBytesCase{"sameLoopLookedSince", false, false},
                                         StrayBytesCase{"sameLoopNotLookedSince", false, true},
                                         StrayBytesCase{"otherLoop", true, false},
                                         StrayBytesCase{"otherLoopHomeBusy", true, true},
                                         StrayBytesCase{"backOnTheFirstLoop", false, false, true},
                                         StrayBytesCase{"backOnTheFirstLoopBusy", false, true,
                                                        true},
                                         StrayBytesCase{"backOnTheLastLoop", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- large bodies ----

// Bytes that show any one lost, doubled or zeroed byte.
std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

// `body` as a chunked answer, in chunks of uneven sizes.
std::string chunkedAnswer(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t size = 1; !body.empty(); size = size * 5 + 3) {
    const std::size_t now = std::min(size, body.size());
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", now);
    out += line;
    out += body.substr(0, now);
    out += "\r\n";
    body.remove_prefix(now);
  }
  return out + "0\r\n\r\n";
}

// Sends `bytes` in uneven pieces with short pauses, so the client sees many partial reads.
void sendInPieces(int fd, std::string_view bytes) {
  for (std::size_t piece = 1000; !bytes.empty(); piece = piece * 3 + 17) {
    const std::size_t now = std::min(piece, bytes.size());
    sendAll(fd, bytes.substr(0, now));
    bytes.remove_prefix(now);
    std::this_thread::sleep_for(1ms);
  }
}

// A request body far larger than the socket's send buffer, to an upstream that starts reading
// late: the client must wait for room on a connection it has just opened, and again when it
// reuses that connection.
TEST(UpstreamClient, LargeRequestBodiesWaitForRoomOnNewAndReusedConnections) {
  const std::string body = patternBody((std::size_t{8} << 20) + 321);
  ScriptedUpstream upstream([&](int fd, int) {
    for (;;) {
      std::this_thread::sleep_for(100ms);
      const std::string received = readRequest(fd);
      if (received.empty()) return;
      const bool whole = received.size() >= body.size() &&
                         received.compare(received.size() - body.size(), body.size(), body) == 0;
      sendAll(fd, answer(whole ? "whole" : "damaged"));
    }
  });
  ClientLoop loop;
  UpstreamClient client(upstream.port(), quickSettings());
  OutgoingRequest post;
  post.method = "POST";
  post.head =
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  post.requestBody = &body;
  for (int round = 0; round < 2; ++round) {
    http::Reply reply;
    ASSERT_TRUE(loop.run(client, post, reply).has_value()) << "round " << round;
    EXPECT_EQ(reply.body, "whole") << "round " << round;
  }
  EXPECT_EQ(upstream.accepted(), 1);
}

// What a follower was shown of the latest body it was told of.
class RecordingFollower final : public http::BodyFollower {
 public:
  void begin(std::size_t bodyLength) override {
    length = bodyLength;
    taken.clear();
  }
  void take(std::string_view bytes) override { taken.append(bytes); }
  void forget() override { length.reset(); }

  std::optional<std::size_t> length;
  std::string taken;
};

TEST(UpstreamClient, LargeBodiesArriveWholeAndUnchanged) {
  const std::string body = patternBody((std::size_t{5} << 20) + 12345);
  const std::string untilCloseHead = "HTTP/1.1 200 OK\r\n\r\n";
  enum class Framing { length, chunked, untilClose, untilCloseReset, lengthCutShort };
  const struct {
    const char* name;
    Framing framing;
  } cases[] = {
      {"LengthThenAStrayAnswer", Framing::length},
      {"ChunkedThenAStrayAnswer", Framing::chunked},
      {"UntilClose", Framing::untilClose},
      {"UntilCloseEndedByReset", Framing::untilCloseReset},
      {"LengthCutShort", Framing::lengthCutShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream([&](int fd, int index) {
      if (index > 0) return serveUntilClose(fd, "fresh");
      readRequest(fd);
      switch (c.framing) {
        case Framing::length:
          sendInPieces(fd, answer(body) + answer("stray"));
          serveUntilClose(fd, "reused");  // reached only if the stray answer went unnoticed
          break;
        case Framing::chunked:
          sendInPieces(fd, chunkedAnswer(body) + answer("stray"));
          serveUntilClose(fd, "reused");
          break;
        case Framing::untilClose:
          sendInPieces(fd, untilCloseHead + body);
          break;
        case Framing::untilCloseReset:
          sendInPieces(fd, untilCloseHead + body);
          resetOnClose(fd);
          break;
        case Framing::lengthCutShort:
          sendInPieces(fd, answer(body).substr(0, body.size() / 2));
          break;
      }
    });
    ClientLoop loop;
    UpstreamClient client(upstream.port());
    http::Reply reply;
    RecordingFollower follower;
    auto result = loop.run(client, request(c.framing == Framing::lengthCutShort ? "POST" : "GET"),
                           reply, &follower);
    // Only a body whose length came first is followed, and then every byte of it, in order.
    if (c.framing == Framing::length) {
      EXPECT_EQ(follower.length, body.size());
      EXPECT_TRUE(follower.taken == body) << follower.taken.size() << " bytes followed";
    } else if (c.framing != Framing::lengthCutShort) {
      EXPECT_FALSE(follower.length.has_value());
    }
    switch (c.framing) {
      case Framing::length:
      case Framing::chunked:
      case Framing::untilClose:
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_TRUE(reply.body == body) << "body of " << reply.body.size() << " bytes differs";
        break;
      case Framing::untilCloseReset:
        // The reset may overtake bytes still in flight; what arrived is kept, nothing else.
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_TRUE(std::string_view(body).starts_with(reply.body))
            << "body of " << reply.body.size() << " bytes is not what was sent";
        break;
      case Framing::lengthCutShort:
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "unexpected EOF");
        break;
    }
    if (c.framing == Framing::length || c.framing == Framing::chunked) {
      ASSERT_TRUE(loop.run(client, request("GET"), reply).has_value());
      EXPECT_EQ(reply.body, "fresh");
      EXPECT_EQ(upstream.accepted(), 2);
    }
    upstream.stop();
  }
}

// An attempt cut short after its body began leaves the follower with nothing of it when the
// request goes again: the next answer, read whole at once, is not followed.
TEST(UpstreamClient, AFollowerForgetsTheBodyOfAFailedAttempt) {
  const std::string body = patternBody(std::size_t{1} << 20);
  ScriptedUpstream upstream([&](int fd, int index) {
    if (index > 0) return serveUntilClose(fd, "fresh");
    readRequest(fd);
    sendInPieces(fd, answer(body).substr(0, body.size() / 2));
  });
  ClientLoop loop;
  UpstreamClient client(upstream.port(), quickSettings());
  http::Reply reply;
  RecordingFollower follower;
  auto result = loop.run(client, request("GET"), reply, &follower);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(reply.body, "fresh");
  EXPECT_FALSE(follower.length.has_value());
  upstream.stop();
}

// ---- connect failures end the exchange at once ----

std::uint16_t unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(UpstreamClient, ConnectFailuresCarryTheDialTexts) {
  const std::int64_t refused = unusedPort();
  const struct {
    std::int64_t port;
    std::string text;
  } cases[] = {
      {refused, "dial tcp4 127.0.0.1:" + std::to_string(refused) + ": connect: connection refused"},
      {70000, "dial tcp4: address 70000: invalid port"},
      {-1, "dial tcp4: address -1: invalid port"},
  };
  ClientLoop loop;
  for (const auto& c : cases) {
    UpstreamClient client(c.port);
    http::Reply reply;
    auto result = loop.run(client, request("GET"), reply);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(client.openConnections(), 0u);
  }
}

TEST(UpstreamClient, ConnectThatDoesNotCompleteInTimeFails) {
  // A listener that never accepts, with its backlog filled, leaves further connects hanging.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);

  ClientLoop loop;
  UpstreamClient client(ntohs(address.sin_port), quickSettings());
  http::Reply reply;
  auto result = loop.run(client, request("GET"), reply);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "dialing to the given TCP address timed out");
  EXPECT_EQ(client.openConnections(), 0u);

  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// ---- the connection limit ----

void allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(UpstreamClient, ExchangeBeyondTheConnectionLimitFailsAtOnce) {
  allowDescriptors(4096);
  ScriptedUpstream upstream([](int fd, int) {
    readRequest(fd);
    waitForClose(fd);  // a slow upstream: never answers while the test holds the exchanges
  });
  ClientLoop loop;
  UpstreamClient client(upstream.port());
  constexpr int kLimit = 512;
  const OutgoingRequest held = request("POST");
  std::vector<http::Reply> replies(kLimit);
  std::vector<std::future<std::expected<void, UpstreamFailure>>> pending;
  for (http::Reply& reply : replies) pending.push_back(loop.start(client, held, reply));
  ASSERT_TRUE(eventually([&] { return upstream.accepted() == kLimit; }, 10s));
  EXPECT_EQ(client.openConnections(), static_cast<std::size_t>(kLimit));

  http::Reply reply;
  auto result = loop.run(client, request("GET"), reply);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "no free connections available to host");

  // Ending the upstream fails the held exchanges; nothing stays counted.
  upstream.stop();
  for (auto& exchange : pending) EXPECT_FALSE(exchange.get().has_value());
  EXPECT_EQ(client.openConnections(), 0u);
}

// ---- cancellation ----

TEST(UpstreamClient, CancelledExchangeClosesItsConnection) {
  ScriptedUpstream upstream([](int fd, int) {
    readRequest(fd);
    waitForClose(fd);
  });
  ClientLoop loop;
  UpstreamClient client(upstream.port());
  http::Reply reply;
  const OutgoingRequest slow = request("GET");
  auto raced = [&]() -> io::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer clientGone(co_await asio::this_coro::executor, 100ms);
    co_await (client.exchange(slow, reply) || clientGone.async_wait(io::kAwait));
  };
  asio::co_spawn(loop.context(), raced(), asio::use_future).get();

  EXPECT_EQ(client.openConnections(), 0u);
  EXPECT_EQ(client.idleConnections(), 0u);
  // The upstream sees its connection end.
  EXPECT_TRUE(eventually([&] { return upstream.finished() == 1; }));
  EXPECT_EQ(upstream.accepted(), 1);
}

}  // namespace
}  // namespace sigproxy::proxy
