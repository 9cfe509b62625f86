#include "io/reactor_readiness.hpp"

#include <asio/detail/socket_ops.hpp>

// Asio keeps the reactor's knowledge of a socket in its own implementation types; reading it
// here, behind this seam, is what lets the rest of the system ask the loop instead of the kernel.
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define SIGPROXY_REACTOR_KNOWLEDGE 1
#include <sys/epoll.h>
#include <asio/detail/conditionally_enabled_mutex.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/scheduler_operation.hpp>

#include <cstdint>
#endif

namespace sigproxy::io {

namespace {

using asio::ip::tcp;

#if defined(SIGPROXY_REACTOR_KNOWLEDGE)

// The socket's implementation is a protected member of the runtime's socket class: a class
// derived from it may name it, and the member pointer so named applies to any such socket.
struct SocketInternals : tcp::socket {
  static auto& of(tcp::socket& socket) {
    return (socket.*&SocketInternals::impl_).get_implementation();
  }
};

// The reactor's per-socket record keeps these members private. An explicit instantiation may name
// them; it hands each member pointer out through a friend function found by its tag.
using DescriptorState = asio::detail::epoll_reactor::descriptor_state;

template <auto Member, typename Tag>
struct Expose {
  friend constexpr auto exposed(Tag) { return Member; }
};
struct TrySpeculative {
  friend constexpr auto exposed(TrySpeculative);
};
struct RegisteredEvents {
  friend constexpr auto exposed(RegisteredEvents);
};
struct StateMutex {
  friend constexpr auto exposed(StateMutex);
};
struct Reactor {
  friend constexpr auto exposed(Reactor);
};
struct EpollFd {
  friend constexpr auto exposed(EpollFd);
};
struct ReportedEvents {
  friend constexpr auto exposed(ReportedEvents);
};
template struct Expose<&DescriptorState::try_speculative_, TrySpeculative>;
template struct Expose<&DescriptorState::reactor_, Reactor>;
template struct Expose<&asio::detail::epoll_reactor::epoll_fd_, EpollFd>;
// The events of the record's last report, kept in the operation it is queued as.
template struct Expose<&asio::detail::scheduler_operation::task_result_, ReportedEvents>;
template struct Expose<&DescriptorState::registered_events_, RegisteredEvents>;
template struct Expose<&DescriptorState::mutex_, StateMutex>;

using StateLock = asio::detail::conditionally_enabled_mutex::scoped_lock;
constexpr int kRead = asio::detail::epoll_reactor::read_op;

// The reactor's record of the socket, when the socket is in a readiness set.
DescriptorState* recordOf(tcp::socket& socket) {
  DescriptorState* state = SocketInternals::of(socket).reactor_data_;
  if (state == nullptr || state->*exposed(RegisteredEvents{}) == 0) return nullptr;
  return state;
}

#endif

}  // namespace

bool mayHaveInput(tcp::socket& socket) {
#if defined(SIGPROXY_REACTOR_KNOWLEDGE)
  DescriptorState* state = recordOf(socket);
  if (state == nullptr) return true;
  const StateLock lock(state->*exposed(StateMutex{}));
  return (state->*exposed(TrySpeculative{}))[kRead];
#else
  (void)socket;
  return true;
#endif
}

void reportPeerClose(tcp::socket& socket) {
#if defined(SIGPROXY_REACTOR_KNOWLEDGE)
  DescriptorState* state = recordOf(socket);
  if (state == nullptr) return;
  const StateLock lock(state->*exposed(StateMutex{}));
  std::uint32_t& events = state->*exposed(RegisteredEvents{});
  epoll_event change{};
  change.events = events | EPOLLRDHUP;
  change.data.ptr = state;
  const int epollFd = (state->*exposed(Reactor{}))->*exposed(EpollFd{});
  if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, socket.native_handle(), &change) == 0)
    events = change.events;
#else
  (void)socket;
#endif
}

bool lastReportWasBytesOnly(tcp::socket& socket) {
#if defined(SIGPROXY_REACTOR_KNOWLEDGE)
  DescriptorState* state = recordOf(socket);
  if (state == nullptr) return false;
  const StateLock lock(state->*exposed(StateMutex{}));
  if ((state->*exposed(RegisteredEvents{}) & EPOLLRDHUP) == 0) return false;
  // A C-style cast reaches the record's private base, the operation.
  const auto* operation = (const asio::detail::scheduler_operation*)state;
  const unsigned int reported = operation->*exposed(ReportedEvents{});
  return (reported & EPOLLIN) != 0 && (reported & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
#else
  (void)socket;
  return false;
#endif
}

void markDrained(tcp::socket& socket) {
#if defined(SIGPROXY_REACTOR_KNOWLEDGE)
  if (DescriptorState* state = recordOf(socket)) {
    const StateLock lock(state->*exposed(StateMutex{}));
    (state->*exposed(TrySpeculative{}))[kRead] = false;
  }
#else
  (void)socket;
#endif
}

tcp::socket adoptSocket(const asio::any_io_executor& executor, int fd, bool wasNonBlocking,
                        asio::error_code& error) {
  tcp::socket socket(executor);
  socket.assign(tcp::v4(), fd, error);
  if (error) return socket;
#if defined(SIGPROXY_REACTOR_KNOWLEDGE)
  if (wasNonBlocking)
    SocketInternals::of(socket).state_ |= asio::detail::socket_ops::internal_non_blocking;
  markDrained(socket);
#else
  (void)wasNonBlocking;
#endif
  return socket;
}

}  // namespace sigproxy::io
