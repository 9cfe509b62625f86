// The harness: sockets, ports and the scripted upstream.

#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <utility>

#include "harness_support.hpp"

namespace sigproxy::blackbox {

using namespace detail;

namespace {

// Idle pooled connections may wait for their next request for the whole test.
constexpr std::chrono::hours kIdleConnectionWait{24};

// Asks the kernel which port the socket ended up on, since a bind to port 0 leaves the choice to
// it. Returns 0 if the lookup fails.
int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 at a port the system picks.
int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopbackAddress(0);
  // A successful listen lets clients connect and queue even before anything calls accept, so the
  // port can be handed out as soon as this returns.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  port = boundPort(fd);
  return fd;
}

}  // namespace

namespace {

// The low end of the range the kernel hands out to outgoing sockets.
int ephemeralPortFloor() {
  std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  int low = 0;
  int high = 0;
  if (range != nullptr) {
    // A failed parse gives the same 0 as a file that cannot be opened, which sends
    // unusedLoopbackPort() to its fallback.
    if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(range);
  }
  return low;
}

bool bindableOnAllAddresses(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

int unusedLoopbackPort() {
  // A port from the kernel's ephemeral range can be handed to any client socket of a test
  // running beside this one between our check and its use; ports below that range are only
  // ever taken by an explicit bind.
  constexpr int kLowest = 20000;
  const int floor = ephemeralPortFloor();
  // With a floor of 32768 the candidates are 20000 to 32767. A floor of 21000 or less, or the 0 of
  // a failed read, leaves the choice to the fallback below.
  if (floor > kLowest + 1000) {
    static std::atomic<unsigned> calls{0};
    // Process id, time and call counter are mixed so that test processes running side by side, and
    // calls within the same second, start from different states.
    std::uint64_t state = (static_cast<std::uint64_t>(::getpid()) << 32) ^
                          static_cast<std::uint64_t>(std::time(nullptr)) ^
                          (static_cast<std::uint64_t>(calls.fetch_add(1)) * 0x9E3779B97F4A7C15ULL);
    for (int attempt = 0; attempt < 200; ++attempt) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The low bits of a generator that wraps at a power of two repeat quickly, so only the upper
      // 31 bits choose the port.
      int port =
          kLowest + static_cast<int>((state >> 33) % static_cast<std::uint64_t>(floor - kLowest));
      if (bindableOnAllAddresses(port)) return port;
    }
  }
  // The kernel picks here, and the socket is closed at once because the caller wants to bind the
  // port itself. The result stays 0 if no listener could be made.
  int port = 0;
  int fd = listenOnLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Keeps the port occupied by holding a listening socket until destruction.
PortHolder::PortHolder() {
  fd_ = listenOnLoopback(port_);
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of fd. The stop flag is held by reference and must outlive the connection.
UpstreamConn::UpstreamConn(int fd, std::size_t index, const std::atomic<bool>& stopping)
    : fd_(fd), index_(index), stopping_(stopping) {}

UpstreamConn::~UpstreamConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns true after one read that brought data. The bytes go to buffer_, which readRequest()
// consumes, and to received_, which keeps the whole history. Only received_ is locked, because
// received() may be called from another thread.
bool UpstreamConn::fill(Clock::time_point deadline) {
  if (fd_ < 0 || peerClosed_) return false;
  char chunk[65536];
  for (;;) {
    ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(count));
      std::lock_guard lock(receivedMutex_);
      received_.append(chunk, static_cast<std::size_t>(count));
      return true;
    }
    // A count of 0 is an orderly close, and an error such as ECONNRESET is treated the same way.
    // The three excluded codes only mean that nothing could be read yet.
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      peerClosed_ = true;
      return false;
    }
    // Tested only after recv found nothing, so bytes already queued are delivered even past the
    // deadline.
    if (Clock::now() >= deadline || stopping_.load()) return false;
    pollfd waiting{fd_, POLLIN, 0};
    ::poll(&waiting, 1, remainingMs(deadline));
  }
}

// Cuts one request off the front of buffer_ and leaves pipelined bytes for the next call. When it
// gives up, nothing is erased, so a partial request stays buffered.
std::optional<std::string> UpstreamConn::readRequest(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  headEnd += 4;
  HeadFacts facts = readHeadFacts(std::string_view(buffer_).substr(0, headEnd));
  // Without chunked coding or a Content-Length the request ends with its head. Chunked is tested
  // first and wins if both are present.
  std::size_t end = headEnd;
  if (facts.chunked) {
    std::optional<Chunked> chunked;
    while (!(chunked = parseChunked(buffer_, headEnd))) {
      if (!fill(deadline)) return std::nullopt;
    }
    end = chunked->end;
  } else if (facts.contentLength) {
    // For "POST /p HTTP/1.1" with "content-length: 5" and no other header, headEnd is 39 and end
    // is 44.
    end = headEnd + *facts.contentLength;
    while (buffer_.size() < end) {
      if (!fill(deadline)) return std::nullopt;
    }
  }
  std::string request = buffer_.substr(0, end);
  buffer_.erase(0, end);
  return request;
}

bool UpstreamConn::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  return sendAll(fd_, bytes, Clock::now() + kIoTimeout, &stopping_);
}

// Sleeps in steps of 10 ms so that a long stall does not hold up the shutdown of the upstream.
void UpstreamConn::stall(Duration duration) {
  auto until = Clock::now() + duration;
  while (Clock::now() < until && !stopping_.load()) std::this_thread::sleep_for(Duration(10));
}

void UpstreamConn::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes later reads and writes fail early and keeps the destructor from closing a
  // descriptor number that may be in use again.
  fd_ = -1;
}

void UpstreamConn::reset() {
  if (fd_ >= 0) closeWithReset(fd_);
  fd_ = -1;
}

// Keeps reading because a close only shows up after the data sent before it. That data stays in
// buffer_ and received_.
bool UpstreamConn::waitForPeerClose(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  return peerClosed_;
}

std::string UpstreamConn::received() const {
  std::lock_guard lock(receivedMutex_);
  return received_;
}

Answer okAnswer(std::string_view body, std::string_view contentType) {
  return Answer{"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                std::string(body)};
}

// "GET /g HTTP/1.1" gives start 4 and a second space at 6, hence "/g". With no space at all, npos
// + 1 wraps to 0 and the whole text comes back.
std::string requestTarget(std::string_view request) {
  const std::size_t start = request.find(' ') + 1;
  return std::string(request.substr(start, request.find(' ', start) - start));
}

namespace {

void play(UpstreamConn& conn, const Answer& answer) {
  conn.write(answer.bytes);
  if (answer.after == AfterAnswer::close) conn.close();
  if (answer.after == AfterAnswer::reset) conn.reset();
}

}  // namespace

ScriptedUpstream::ScriptedUpstream() {
  listenFd_ = listenOnLoopback(port_);
  // A connection reported by poll can be gone before accept4 runs, and a blocking listener would
  // then hang the acceptor thread.
  if (listenFd_ >= 0) setNonBlocking(listenFd_);
  answerWith(okAnswer("upstream"));
  // Started last, so the first connection already finds the listener and a default script.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  // Must come before the joins: the connection threads may be inside reads with a 24 hour timeout,
  // which only this flag cuts short.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // No new connection threads can appear once the acceptor has ended.
  for (auto& thread : connThreads_) thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void ScriptedUpstream::answerWith(Answer answer) {
  std::lock_guard lock(mutex_);
  script_ = [answer = std::move(answer)](UpstreamConn& conn) { play(conn, answer); };
}

void ScriptedUpstream::answerWithSequence(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // serve() copies the script for each request, so the list and the counter are shared; all
  // copies, on whichever connection, advance the same sequence.
  auto sequence = std::make_shared<std::vector<Answer>>(std::move(answers));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  script_ = [sequence, next](UpstreamConn& conn) {
    if (sequence->empty()) return;
    // Two answers are played as 0, 1, 1, 1 and so on: the last one repeats. The check for an empty
    // list keeps size() - 1 from wrapping.
    std::size_t index = std::min(next->fetch_add(1), sequence->size() - 1);
    play(conn, (*sequence)[index]);
  };
}

void ScriptedUpstream::answerWith(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void ScriptedUpstream::acceptLoop() {
  while (!stopping_.load() && listenFd_ >= 0) {
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(kPollSlice.count())) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // conns_ and closedByPeer_ grow together under the lock, so a connection's index fits both.
    std::lock_guard lock(mutex_);
    auto conn = std::make_shared<UpstreamConn>(fd, conns_.size(), stopping_);
    conns_.push_back(conn);
    closedByPeer_.push_back(false);
    connThreads_.emplace_back([this, conn] { serve(conn); });
    changed_.notify_all();
  }
}

void ScriptedUpstream::serve(std::shared_ptr<UpstreamConn> conn) {
  while (!stopping_.load() && conn->isOpen()) {
    std::optional<std::string> request = conn->readRequest(kIdleConnectionWait);
    if (!request) break;
    Script script;
    {
      // The request is recorded before its script runs, so a test that has seen the reply also
      // finds the request.
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      script = script_;
      changed_.notify_all();
    }
    conn->request_ = std::move(*request);
    // Runs on a copy and without the lock, since a stalling script would otherwise block the other
    // connections and the waiting test.
    script(*conn);
  }
  std::lock_guard lock(mutex_);
  if (conn->peerClosed_) closedByPeer_[conn->index()] = true;
  changed_.notify_all();
}

bool ScriptedUpstream::waitForRequests(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool ScriptedUpstream::waitForConnections(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return conns_.size() >= count; });
}

std::vector<std::string> ScriptedUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedUpstream::connectionCount() const {
  std::lock_guard lock(mutex_);
  return conns_.size();
}

std::vector<std::string> ScriptedUpstream::receivedPerConnection() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> received;
  // Takes receivedMutex_ while holding mutex_. fill() never asks for mutex_ under receivedMutex_,
  // so the two cannot deadlock.
  for (const auto& conn : conns_) received.push_back(conn->received());
  return received;
}

bool ScriptedUpstream::waitForConnectionClosedByPeer(std::size_t index, Duration timeout) const {
  std::unique_lock lock(mutex_);
  // The size check lets a test wait on a connection that has not been accepted yet.
  return changed_.wait_for(lock, timeout,
                           [&] { return index < closedByPeer_.size() && closedByPeer_[index]; });
}

}  // namespace sigproxy::blackbox
