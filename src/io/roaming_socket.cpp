/*
 * Keeps one TCP descriptor registered with several event loops, as a list of asio sockets that
 * share that descriptor. on() finds the entry for a loop by comparing execution contexts, or
 * adopts the descriptor there and appends an entry. close() takes the descriptor back from each
 * entry and then closes it once; the destructor and move assignment go through it too.
 */
#include "io/roaming_socket.hpp"

#include <unistd.h>

#include <utility>

#include "io/reactor_readiness.hpp"

namespace sigproxy::io {

namespace {

const asio::execution_context* loopOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

const asio::execution_context* loopOf(asio::ip::tcp::socket& socket) {
  return loopOf(socket.get_executor());
}

}  // namespace

RoamingSocket::RoamingSocket(asio::ip::tcp::socket opened) {
  registrations_.reserve(1);
  registrations_.push_back(std::move(opened));
}

RoamingSocket& RoamingSocket::operator=(RoamingSocket&& other) noexcept {
  if (this != &other) {
    // Must come before the move: overwriting the list would destroy sockets that each still hold
    // the same descriptor, and each would close it.
    close();
    registrations_ = std::move(other.registrations_);
  }
  return *this;
}

RoamingSocket::~RoamingSocket() {
  close();
}

asio::ip::tcp::socket* RoamingSocket::on(const asio::any_io_executor& executor,
                                         asio::error_code& error) {
  const asio::execution_context* loop = loopOf(executor);
  for (asio::ip::tcp::socket& registration : registrations_)
    if (loopOf(registration) == loop) return &registration;
  asio::ip::tcp::socket& first = registrations_.front();
  asio::ip::tcp::socket added =
      adoptSocket(executor, first.native_handle(), first.native_non_blocking(), error);
  if (error) return nullptr;
  // Growing the vector may move its elements, so a pointer returned by an earlier on() is good
  // only until a new loop is added.
  registrations_.push_back(std::move(added));
  return &registrations_.back();
}

void RoamingSocket::close() {
  // Makes a second close() harmless, as well as one on a moved-from object, whose list is empty.
  if (registrations_.empty()) return;
  int descriptor = -1;
  bool closedWithOne = false;
  // Each registration lets go of the descriptor (out of its loop's readiness set); the descriptor
  // itself is closed once, after all of them. One that cannot let go closes it as it goes.
  for (asio::ip::tcp::socket& registration : registrations_) {
    if (!registration.is_open()) continue;
    asio::error_code error;
    const int released = registration.release(error);
    if (error)
      closedWithOne = true;
    else
      descriptor = released;
  }
  registrations_.clear();
  // An entry that failed to release was still open and closed the descriptor in clear(). The
  // number may already belong to another open file by now, so it must not be closed again.
  if (descriptor >= 0 && !closedWithOne) ::close(descriptor);
}

}  // namespace sigproxy::io
