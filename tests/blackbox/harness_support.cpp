// The harness: helpers its sections share.

#include "harness_support.hpp"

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

namespace sigproxy::blackbox::detail {

// Limits each poll to one slice so that callers get back to their stop flag: 2000 ms left gives
// 50, 30 gives 30, and a passed deadline gives 0.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, kPollSlice.count()));
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void closeWithReset(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of an orderly end.
  linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

// Sends everything or fails; the socket is non-blocking, so a stalled reader cannot hang us.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline,
             const std::atomic<bool>* stopping) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the whole test process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      // send may take only part of the data, so the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline || (stopping != nullptr && stopping->load())) return false;
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, remainingMs(deadline));
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast is needed because tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

HeadFacts readHeadFacts(std::string_view head) {
  HeadFacts facts;
  // Starting at the first line end skips the request or status line. Each turn then reads the line
  // after lineStart, and the loop ends when no bytes follow.
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
    std::size_t begin = lineStart + 2;
    std::size_t end = head.find("\r\n", begin);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(begin, end - begin);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = trim(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      // The prefix test and the length of 14 together make a case-insensitive comparison of the
      // full name.
      if (startsWithIgnoreCase(name, "content-length") && name.size() == 14) {
        try {
          // A value that stoull rejects leaves contentLength as it was. If the header is repeated,
          // the last value that parses wins.
          facts.contentLength = std::stoull(value);
        } catch (const std::exception&) {
        }
      } else if (startsWithIgnoreCase(name, "transfer-encoding") && name.size() == 17 &&
                 !startsWithIgnoreCase(value, "identity")) {
        facts.chunked = true;
      }
    }
    lineStart = end;
  }
  return facts;
}

// Decodes a chunked body that starts at `start`; nullopt while it is incomplete or broken.
std::optional<Chunked> parseChunked(std::string_view data, std::size_t start) {
  // From start 0, "3;x=y\r\nabc\r\n0\r\n\r\n" moves at to 7 after the size line, 12 after the
  // data, 15 after the zero chunk and 17 after the empty line, which becomes end.
  Chunked result{start, {}};
  std::size_t at = start;
  for (;;) {
    std::size_t lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string sizeText(data.substr(at, lineEnd - at));
    std::size_t size = 0;
    try {
      // stoul stops at the first character that is not a hex digit, so chunk extensions after a
      // semicolon are ignored.
      size = std::stoul(sizeText, nullptr, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    at = lineEnd + 2;
    if (size == 0) break;
    if (data.size() < at + size + 2) return std::nullopt;
    result.decoded.append(data.substr(at, size));
    at += size + 2;
  }
  // Trailer lines, then the empty line.
  for (;;) {
    std::size_t lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    // Only a line end right at the current position is the empty line; trailer fields are passed
    // over and not kept.
    bool empty = lineEnd == at;
    at = lineEnd + 2;
    if (empty) break;
  }
  result.end = at;
  return result;
}

std::string clipped(std::string_view line) {
  constexpr std::size_t kShown = 300;
  // The cut is made before escaping, so the limit counts raw bytes: a line of 310 bytes ends in
  // "... (10 more bytes)".
  if (line.size() <= kShown) return visible(line);
  return visible(line.substr(0, kShown)) + "... (" + std::to_string(line.size() - kShown) +
         " more bytes)";
}

}  // namespace sigproxy::blackbox::detail
