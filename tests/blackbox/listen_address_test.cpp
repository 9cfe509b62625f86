// SIGPROXY_LISTEN_ADDRESS: the proxy listens on that one IPv4 address instead of every one, with
// the command line, its usage text and every other text as they are without it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// A connection to `host` (dotted quad) at `port`, or -1 when it is refused.
int connectTo(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &address.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

std::string readToClose(int fd) {
  std::string received;
  char buffer[4096];
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  return received;
}

TEST(ListenAddressSetting, TheProxyListensOnTheGivenAddressAloneAndSignsAsEver) {
  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer("hello"));
  // 127.0.0.2 is loopback too, but not the address 127.0.0.1 callers would otherwise reach.
  auto proxy =
      ProxyProcess::forUpstream(upstream.port(), {}, {{"SIGPROXY_LISTEN_ADDRESS", "127.0.0.2"}});
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const std::string port = std::to_string(proxy->port());
  EXPECT_NE(proxy->stdoutText().find("http://127.0.0.2:" + port + " "), std::string::npos)
      << proxy->stdoutText();
  EXPECT_NE(proxy->stdoutText().find("(bound on host 127.0.0.2 and port " + port + ")"),
            std::string::npos)
      << proxy->stdoutText();

  EXPECT_EQ(connectTo("127.0.0.1", proxy->port()), -1) << "127.0.0.1 reached the proxy";
  const int fd = connectTo("127.0.0.2", proxy->port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string reply = readToClose(fd);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << visible(reply);
  EXPECT_NE(reply.find("\r\nX-Proxybodyhash-Signaturecode: 200\r\n"), std::string::npos)
      << visible(reply);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << visible(reply);
}

TEST(ListenAddressSetting, ABadValueStopsStartUpNamingItAndAnAbsentAddressFailsToListen) {
  for (const char* value : {"localhost", "127.0.0.1:6000", "::1", "300.1.1.1"}) {
    ExitResult result = runToExit({}, {{"SIGPROXY_LISTEN_ADDRESS", value}});
    EXPECT_EQ(result.status, 2) << value;
    EXPECT_EQ(result.out, "") << value;
    EXPECT_EQ(
        result.err,
        "sigproxy: SIGPROXY_LISTEN_ADDRESS must be an IPv4 address such as 127.0.0.1, not \"" +
            std::string(value) + "\"\n");
  }
  // An address of the documentation range, which no interface here has: binding fails.
  ExitResult absent = runToExit({"-listenPort", "0"}, {{"SIGPROXY_LISTEN_ADDRESS", "192.0.2.1"}});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out,
            " app.Listen failed to listen: listen tcp4 192.0.2.1:0: bind: cannot assign requested "
            "address\n");
  EXPECT_EQ(absent.err, "");
}

}  // namespace
}  // namespace sigproxy::blackbox
