/*
 * Opens real sockets on the loopback network to check what the listener binds, whom it accepts and
 * how its failures read. Tests that need a port ask the system for one with port 0 and read it
 * back from the descriptor, so no fixed port has to be free. The relay loop check, the backlog
 * parser and the failure line are tested as plain functions, without sockets.
 */
#include "startup/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/bound_port.hpp"

namespace sigproxy::startup {
namespace {

// Closes the descriptor when the test ends, whichever way it ends.
struct ScopedFd {
  // -1 means no descriptor is held. A failed socket or accept call also returns -1, so the
  // destructor has nothing to close then.
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Address and port go in network byte order. Port 0 leaves the choice to the system when the
// address is bound.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

TEST(Listener, RejectsPortsOutsideTheRangeAsWritten) {
  // The number must be checked before it is narrowed to 16 bits: 65536 would become 0 and listen
  // on some free port, and 70000 would become 4464.
  const std::pair<std::int64_t, const char*> cases[] = {
      {70000, "failed to listen: listen tcp4: address 70000: invalid port"},
      {65536, "failed to listen: listen tcp4: address 65536: invalid port"},
      {-1, "failed to listen: listen tcp4: address -1: invalid port"},
      {INT64_MIN, "failed to listen: listen tcp4: address -9223372036854775808: invalid port"},
  };
  for (const auto& [port, text] : cases) EXPECT_EQ(openListener(port), std::unexpected(text));
}

TEST(Listener, PortZeroListensOnAPortTheSystemChose) {
  const auto opened = openListener(0);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const ScopedFd listener{*opened};
  const std::uint16_t port = platform::boundPort(listener.fd);
  ASSERT_NE(port, 0);

  // The system completes the connection from the listen queue, so connect returns before accept4
  // runs and one thread can play both sides.
  const ScopedFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in address = loopback(port);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const ScopedFd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  EXPECT_GE(accepted.fd, 0);
}

TEST(Listener, BindFailureNamesTheAddressAndTheSystemCause) {
  // Another listener holds the port, so address reuse does not help.
  const ScopedFd holder{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address = loopback(0);
  ASSERT_EQ(::bind(holder.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder.fd, 1), 0);
  const std::uint16_t port = platform::boundPort(holder.fd);

  const auto opened = openListener(port);
  // Reached only when the open wrongly succeeds: the descriptor is closed here, and the comparison
  // below then fails the test.
  if (opened) ::close(*opened);
  EXPECT_EQ(opened, std::unexpected("failed to listen: listen tcp4 :" + std::to_string(port) +
                                    ": bind: address already in use"));
}

TEST(Listener, OnOneAddressItListensThereAloneAndNamesItInFailures) {
  constexpr std::uint32_t other = 0x7F000002;  // 127.0.0.2: loopback, but not 127.0.0.1
  const auto opened = openListener(0, other);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const ScopedFd listener{*opened};
  const std::uint16_t port = platform::boundPort(listener.fd);

  const ScopedFd refused{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in loopbackAddress = loopback(port);
  EXPECT_NE(::connect(refused.fd, reinterpret_cast<const sockaddr*>(&loopbackAddress),
                      sizeof loopbackAddress),
            0)
      << "127.0.0.1 reached a listener on 127.0.0.2";
  const ScopedFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address = loopbackAddress;
  address.sin_addr.s_addr = htonl(other);
  EXPECT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // The first listener is still open, so the same address and port must collide. The message now
  // has the address before the colon, which is left empty when every address is bound.
  const auto again = openListener(port, other);
  if (again) ::close(*again);
  EXPECT_EQ(again, std::unexpected("failed to listen: listen tcp4 127.0.0.2:" +
                                   std::to_string(port) + ": bind: address already in use"));
}

TEST(Listener, OnlyAListenerTheUpstreamAddressReachesMakesARelayLoop) {
  const struct {
    std::int64_t upstream;
    std::uint16_t listen;
    std::uint32_t host;
    bool loop;
  } cases[] = {
      {6000, 6000, 0, true},           {6000, 6000, 0x7F000001, true},
      {6000, 6000, 0x7F000002, false}, {6000, 6000, 0x0A000001, false},
      {5000, 6000, 0, false},          {0, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relayLoop(c.upstream, c.listen, c.host).has_value(), c.loop)
        << c.upstream << " " << c.listen << " " << c.host;
}

TEST(Listener, BacklogFallsBackTo128UnlessThePositiveNumberIsThere) {
  // The text may end in a newline. Zero, negative and unreadable text give 128, while a number too
  // large for int is capped at INT_MAX instead of falling back.
  const std::pair<const char*, int> cases[] = {
      {"4096\n", 4096},         {"128", 128}, {"0\n", 128}, {"", 128}, {"-5\n", 128}, {"abc", 128},
      {"99999999999", INT_MAX},
  };
  for (const auto& [text, backlog] : cases) EXPECT_EQ(backlogFromSomaxconn(text), backlog) << text;
}

TEST(Listener, FailureLineStartsWithASpace) {
  EXPECT_EQ(listenFailureLine("failed to listen: listen tcp4: address 70000: invalid port"),
            " app.Listen failed to listen: listen tcp4: address 70000: invalid port\n");
}

}  // namespace
}  // namespace sigproxy::startup
