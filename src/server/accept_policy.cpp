#include "server/accept_policy.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/system_error_text.hpp"

namespace sigproxy::server {

AcceptDecision decideAfterAcceptFailure(int errorNumber, std::uint16_t port) {
  switch (errorNumber) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case ECONNRESET:
    case EPERM:  // a firewall rule refused this one connection
    // Linux hands errors already pending on the new connection back from accept; they concern
    // that connection, not the listener.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return {AcceptAction::retryNow, {}};
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return {AcceptAction::waitAndRetry, {}};
    default:
      return {AcceptAction::stopServing,
              "accept tcp4 0.0.0.0:" + std::to_string(port) +
                  ": accept4: " + platform::systemErrorText(errorNumber)};
  }
}

std::chrono::milliseconds acceptRetryDelay(std::chrono::milliseconds previous) {
  constexpr std::chrono::milliseconds first{5};
  constexpr std::chrono::milliseconds longest{1000};
  if (previous <= std::chrono::milliseconds::zero()) return first;
  return std::min(previous * 2, longest);
}

}  // namespace sigproxy::server
