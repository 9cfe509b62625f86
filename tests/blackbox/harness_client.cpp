// The harness: RawClient and the responses it reads.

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

// Gives a test an HTTP client over a non-blocking loopback socket and parses each response just
// far enough to find where it ends. Reads go through fill, which appends what arrives both to a
// buffer that the reading methods empty and to a second copy that is kept until the destructor
// checks it for key material. Bytes after one response stay buffered, so responses on a connection
// are read in the order they were sent. A header lookup walks the stored head, starting after the
// status line.
std::optional<std::string> Response::header(std::string_view name) const {
  std::string_view rest(head);
  std::size_t lineEnd = rest.find("\r\n");
  while (lineEnd != std::string_view::npos) {
    rest.remove_prefix(lineEnd + 2);
    lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return trim(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

RawClient::RawClient(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  // Set only after connect, so connect itself blocks and its result is final; from here on recv
  // returns at once, which is what lets fill keep its deadline.
  setNonBlocking(fd);
  fd_ = fd;
}

RawClient::~RawClient() {
  close();
  EXPECT_TRUE(holdsNoKeyMaterial("what a client received", received_));
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::endSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
  if (fd_ >= 0) closeWithReset(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  return fd_ >= 0 && sendAll(fd_, bytes, Clock::now() + kIoTimeout);
}

// Tries recv before looking at the deadline, so a deadline that has already passed still collects
// bytes that are waiting. An end of file or a hard error is remembered in peerClosed_, and later
// calls then report closed without touching the socket.
RawClient::Fill RawClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || peerClosed_) return Fill::closed;
  char chunk[65536];
  for (;;) {
    ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(count));
      received_.append(chunk, static_cast<std::size_t>(count));
      return Fill::data;
    }
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      peerClosed_ = true;
      return Fill::closed;
    }
    if (Clock::now() >= deadline) return Fill::timeout;
    pollfd waiting{fd_, POLLIN, 0};
    ::poll(&waiting, 1, remainingMs(deadline));
  }
}

Response RawClient::readResponse(BodyRule rule, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  Response response;
  // Hands over everything buffered as raw and leaves complete false. Head and status are already
  // filled in when only the body was cut short.
  auto incomplete = [&] {
    response.raw = std::move(buffer_);
    buffer_.clear();
    return response;
  };

  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != Fill::data) return incomplete();
  }
  headEnd += 4;
  response.head = buffer_.substr(0, headEnd);
  if (std::size_t space = response.head.find(' '); space != std::string::npos) {
    response.status = std::atoi(response.head.c_str() + space + 1);
  }
  HeadFacts facts = readHeadFacts(response.head);
  bool bodiless = rule == BodyRule::none || (response.status >= 100 && response.status < 200) ||
                  response.status == 204 || response.status == 304;

  std::size_t end = headEnd;
  if (bodiless) {
  } else if (facts.chunked) {
    // The length is unknown until the last chunk is in, so parsing starts again at the end of the
    // head after each fill.
    std::optional<Chunked> chunked;
    while (!(chunked = parseChunked(buffer_, headEnd))) {
      if (fill(deadline) != Fill::data) return incomplete();
    }
    end = chunked->end;
    response.body = std::move(chunked->decoded);
  } else if (facts.contentLength) {
    end = headEnd + *facts.contentLength;
    while (buffer_.size() < end) {
      if (fill(deadline) != Fill::data) return incomplete();
    }
    response.body = buffer_.substr(headEnd, end - headEnd);
  } else {
    // With neither chunked coding nor a Content-Length, the body ends where the connection does,
    // so a timeout here means an unfinished response.
    Fill state;
    while ((state = fill(deadline)) == Fill::data) {
    }
    if (state != Fill::closed) return incomplete();
    end = buffer_.size();
    response.body = buffer_.substr(headEnd);
  }
  response.raw = buffer_.substr(0, end);
  // Removes this response only; with two pipelined answers in the buffer, the second then starts
  // at offset 0 for the next call.
  buffer_.erase(0, end);
  response.complete = true;
  return response;
}

std::string RawClient::readUntilClose(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline) == Fill::data) {
  }
  return std::exchange(buffer_, {});
}

std::string RawClient::readSome(Duration timeout) {
  if (buffer_.empty()) fill(Clock::now() + timeout);
  // A deadline of now makes fill take what has already arrived without waiting for more.
  while (fill(Clock::now()) == Fill::data) {
  }
  return std::exchange(buffer_, {});
}

bool RawClient::isClosedByPeer(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  Fill state;
  while ((state = fill(deadline)) == Fill::data) {
  }
  return state == Fill::closed;
}

Response exchange(int port, std::string_view request, BodyRule rule) {
  RawClient client(port);
  if (!client.send(request)) return Response{};
  return client.readResponse(rule);
}

}  // namespace sigproxy::blackbox
