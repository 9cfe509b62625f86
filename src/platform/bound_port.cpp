/*
 * Asks the kernel for the socket's local address and returns its port in host byte order, or 0
 * when the call fails or the family is not IPv4.
 */
#include "platform/bound_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace sigproxy::platform {

std::uint16_t boundPort(int socketFd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET)
    return 0;
  return ntohs(address.sin_port);
}

}  // namespace sigproxy::platform
