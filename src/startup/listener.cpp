#include "startup/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>

#include "platform/ipv4_address.hpp"
#include "platform/system_error_text.hpp"

namespace sigproxy::startup {
namespace {

constexpr int fallbackBacklog = 128;

int systemBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  if (!file) return fallbackBacklog;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return backlogFromSomaxconn(text);
}

}  // namespace

int backlogFromSomaxconn(std::string_view fileText) {
  // The number must fill the whole text below, so the closing newline goes first: "4096\n" becomes
  // "4096".
  while (!fileText.empty() && (fileText.back() == '\n' || fileText.back() == ' '))
    fileText.remove_suffix(1);
  long long value = 0;
  const auto [end, error] =
      std::from_chars(fileText.data(), fileText.data() + fileText.size(), value);
  // Empty text, trailing characters as in "128x", a number too big for long long, zero and
  // negatives end here.
  if (error != std::errc{} || end != fileText.data() + fileText.size() || value <= 0)
    return fallbackBacklog;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::expected<int, std::string> openListener(std::int64_t port, std::uint32_t host) {
  if (port < 0 || port > 65535) {
    return std::unexpected("failed to listen: listen tcp4: address " + std::to_string(port) +
                           ": invalid port");
  }
  const std::string hostText = host == 0 ? "" : platform::ipv4AddressText(host);
  const std::string prefix =
      "failed to listen: listen tcp4 " + hostText + ":" + std::to_string(port) + ": ";

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(prefix + "socket: " + platform::systemErrorText(errno));
  const auto failAt = [&](std::string_view call) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(prefix + std::string(call) + ": " + platform::systemErrorText(error));
  };

  // Lets a restarted process bind while connections of the previous one are in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failAt("setsockopt");

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return failAt("bind");
  if (::listen(fd, systemBacklog()) != 0) return failAt("listen");
  return fd;
}

std::optional<std::string> relayLoop(std::int64_t upstreamPort, std::uint16_t listenPort,
                                     std::uint32_t listenHost) {
  if (listenPort == 0 || upstreamPort != listenPort) return std::nullopt;
  if (listenHost != INADDR_ANY && listenHost != INADDR_LOOPBACK) return std::nullopt;
  return "the upstream port " + std::to_string(upstreamPort) +
         " is the port this proxy listens on: every request would be relayed back to the proxy "
         "itself";
}

std::string listenFailureLine(std::string_view errorText) {
  return " app.Listen " + std::string(errorText) + "\n";
}

}  // namespace sigproxy::startup
