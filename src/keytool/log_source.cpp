/*
 * Reads the files of a log by relative path, from a local directory or over plain HTTP/1.1.
 * LogSource::open picks the kind from the form of its argument and fills either the directory or
 * the host, port and prefix; read() then follows the matching branch. Each remote read goes
 * through httpGet, which makes a new connection, collects the answer up to the end of the stream
 * and only then separates head and body. A file that does not exist is an empty optional, not an
 * error, so absence and failure can be told apart.
 */
#include "keytool/log_source.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "http/chunked.hpp"
#include "keytool/captured_reply.hpp"
#include "platform/write_fully.hpp"

namespace sigproxy::keytool {

namespace {

// The largest file of a log is a full bundle of 256 entries of at most 64 KiB; a proof or a tile
// is far smaller.
constexpr std::size_t kMaxLogFile = 256 * (2 + 65535);
// Limits each single send or receive, not the request as a whole.
constexpr int kTimeoutSeconds = 30;

// A connected socket that closes itself.
class Socket {
 public:
  // Takes ownership of `fd`; the caller must not close it as well.
  explicit Socket(int fd) : fd_(fd) {}
  // A copy would close the same descriptor a second time, perhaps after the number had been
  // reused.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Tries the resolved addresses in order and returns the first that connects. The descriptor then
// belongs to the caller. On failure the message gives the last connect error, or "no address" if
// no connect was attempted.
std::expected<int, std::string> connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0)
    return std::unexpected("cannot resolve " + host + ": " + ::gai_strerror(error));
  std::string lastError = "no address";
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    // Set before connect(), because on Linux the send timeout limits connecting too.
    timeval timeout{.tv_sec = kTimeoutSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      // Taken before close(), which may change errno.
      lastError = std::strerror(errno);
      ::close(fd);
      // The loop runs only while `fd` is negative, so this lets it go on to the next address.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected("cannot connect to " + host + ":" + port + ": " + lastError);
  return fd;
}

// Empty when the header is absent. A value that is not entirely decimal digits, or that overflows,
// becomes SIZE_MAX, which httpGet then refuses as too large: for "12abc" parsing stops at the 'a',
// short of the end.
std::optional<std::size_t> contentLength(const CapturedReply& head) {
  const std::string* text = head.lastHeader("Content-Length");
  if (text == nullptr) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size()) return SIZE_MAX;
  return value;
}

// host:port, an IPv6 address in brackets.
std::string authority(const std::string& host, const std::string& port) {
  // The brackets keep the address's own colons apart from the port's: "::1" and "8080" become
  // "[::1]:8080".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

std::expected<HttpAnswer, std::string> httpGet(const std::string& host, const std::string& port,
                                               const std::string& target, std::size_t maxBody) {
  auto fd = connectTo(host, port);
  if (!fd) return std::unexpected(fd.error());
  // From here on every return closes the connection.
  Socket socket(*fd);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority(host, port) +
                              "\r\nConnection: close\r\nAccept: */*\r\n\r\n";
  if (!platform::writeFully(socket.fd(), {request}))
    return std::unexpected("cannot send the request: " + std::string(std::strerror(errno)));

  // Connection: close, so the answer ends at the end of the stream at the latest.
  std::string received;
  char buffer[16384];
  // Leaves 64 KiB beyond the body for the head and any chunk framing, and bounds the memory used.
  // The body's own limit is checked further down.
  const std::size_t limit = maxBody + 64 * 1024;
  for (;;) {
    ssize_t n = ::read(socket.fd(), buffer, sizeof buffer);
    // A read interrupted by a signal is repeated; one that times out also returns a negative
    // count, but ends as an error below.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected("cannot read the answer: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() > limit) return std::unexpected(std::string("the answer is too large"));
  }
  const std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos || !received.starts_with("HTTP/1."))
    return std::unexpected(std::string("not an HTTP answer"));
  // Two bytes past `headEnd` keep the CRLF of the last header line; the body starts after four,
  // past the blank line.
  auto block = parseHeaderBlock(std::string_view(received).substr(0, headEnd + 2));
  if (!block) return std::unexpected("a malformed answer: " + block.error());
  CapturedReply head{std::move(block->headers), {}, block->status};
  std::string_view rest = std::string_view(received).substr(headEnd + 4);
  HttpAnswer answer{.status = head.status, .body = {}};
  // Tested before Content-Length, which is ignored when both are present, as HTTP/1.1 requires.
  const std::string* encoding = head.lastHeader("Transfer-Encoding");
  if (encoding != nullptr) {
    http::ChunkedDecoder decoder(maxBody, http::kHeadLimit, http::ChunkedDecoder::Side::response);
    auto status = decoder.feed(rest, answer.body);
    // The stream has already ended, so the decoder is told that nothing more will come; any result
    // other than `done` is refused.
    if (status == http::ChunkedDecoder::Status::needMore) status = decoder.endOfInput();
    if (status != http::ChunkedDecoder::Status::done)
      return std::unexpected("a malformed chunked answer: " + decoder.errorText());
  } else if (auto length = contentLength(head)) {
    if (*length > maxBody) return std::unexpected(std::string("the answer is too large"));
    // No more bytes can arrive, so fewer than announced means a truncated body. Bytes beyond the
    // announced length are dropped.
    if (rest.size() < *length) return std::unexpected(std::string("the answer was cut short"));
    answer.body = std::string(rest.substr(0, *length));
  } else {
    // With neither header, the end of the stream marks the end of the body.
    if (rest.size() > maxBody) return std::unexpected(std::string("the answer is too large"));
    answer.body = std::string(rest);
  }
  return answer;
}

// A URL is only taken apart here; no connection is made until the first read. A directory must
// already exist.
std::expected<LogSource, std::string> LogSource::open(std::string_view where) {
  LogSource source;
  if (where.starts_with("https://"))
    return std::unexpected(std::string(
        "https:// is not spoken: give the log's http:// prefix or a copy of its directory"));
  if (where.starts_with("http://")) {
    std::string_view rest = where.substr(7);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The prefix keeps its leading slash and loses trailing ones, because read() and name() add a
    // slash before the path: `/log/` becomes `/log`, and a lone `/` becomes empty.
    source.prefix_ = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    while (source.prefix_.ends_with('/')) source.prefix_.pop_back();
    std::string_view host = authority;
    std::string_view port = "80";
    if (authority.starts_with('[')) {  // [::1]:8080
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos)
        return std::unexpected("malformed URL: " + std::string(where));
      // In `[::1]:8080` the bracket closes at position 4, so the host is the 3 characters from
      // position 1 and the port starts at position 6.
      host = authority.substr(1, close - 1);
      if (authority.size() > close + 1) {
        if (authority[close + 1] != ':')
          return std::unexpected("malformed URL: " + std::string(where));
        port = authority.substr(close + 2);
      }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || port.empty() ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::unexpected("malformed URL: " + std::string(where));
    source.host_ = std::string(host);
    source.port_ = std::string(port);
    return source;
  }
  struct stat info = {};
  const std::string directory(where);
  // stat() follows symbolic links, so a link to a directory is accepted.
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(directory + " is not a directory (nor an http:// URL)");
  source.directory_ = directory;
  return source;
}

// Used in error messages for both kinds of source; for a directory it is also the path that read()
// opens.
std::string LogSource::name(std::string_view path) const {
  if (remote()) return "http://" + authority(host_, port_) + prefix_ + "/" + std::string(path);
  return directory_ + "/" + std::string(path);
}

// `path` is relative to the log's root and has no leading slash.
std::expected<std::optional<std::string>, std::string> LogSource::read(
    std::string_view path) const {
  if (remote()) {
    auto answer = httpGet(host_, port_, prefix_ + "/" + std::string(path), kMaxLogFile);
    if (!answer) return std::unexpected(name(path) + ": " + answer.error());
    // The remote counterpart of a missing file.
    if (answer->status == 404) return std::nullopt;
    if (answer->status != 200) {
      std::string text = name(path) + ": status " + std::to_string(answer->status);
      // A 4xx from the log names its reason in a short text body.
      if (!answer->body.empty() && answer->body.size() < 200) {
        std::string reason = answer->body;
        // Trailing line ends are removed so that the reason fits inside the parentheses on one
        // line.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
          reason.pop_back();
        text += " (" + reason + ")";
      }
      return std::unexpected(text);
    }
    return std::optional<std::string>(std::move(answer->body));
  }
  const std::string file = name(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected("cannot read " + file + ": " + std::strerror(errno));
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  // An empty file sets the fail bit of `contents`, not of `in`, so it is returned as an empty
  // string and not as an error.
  if (in.bad()) return std::unexpected("cannot read " + file);
  return std::optional<std::string>(contents.str());
}

}  // namespace sigproxy::keytool
