/*
 * Tracks one address's connections under a single mutex. take hands out an idle descriptor or
 * reserves a place for a new one; release queues it again, and forget gives the place up.
 * cleanIdle collects expired descriptors for its caller to close, and the destructor closes those
 * still idle.
 */
#include "proxy/connection_pool.hpp"

#include <unistd.h>

namespace sigproxy::proxy {

ConnectionPool::~ConnectionPool() {
  for (const Idle& connection : idle_) ::close(connection.fd);
}

ConnectionPool::Taken ConnectionPool::take() {
  std::lock_guard lock(mutex_);
  if (!idle_.empty()) {
    const int fd = idle_.front().fd;
    // The open count stays as it is, since it covers busy connections as well as idle ones.
    idle_.pop_front();
    return Taken{TakeKind::idle, fd, false};
  }
  if (open_ >= maxOpen_) return Taken{TakeKind::full, -1, false};
  // Counted before the connection exists, so that concurrent callers cannot together exceed the
  // limit.
  ++open_;
  Taken taken{TakeKind::openNew, -1, false};
  if (!cleanerRunning_) {
    cleanerRunning_ = true;
    nextPass_.reset();  // due at once
    taken.cleanerStarted = true;
  }
  return taken;
}

void ConnectionPool::release(int fd, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  idle_.push_back(Idle{fd, now});
}

void ConnectionPool::forget() {
  std::lock_guard lock(mutex_);
  --open_;
}

ConnectionPool::Pass ConnectionPool::cleanIdle(Clock::time_point now, Clock::duration idleLimit) {
  Pass pass;
  std::lock_guard lock(mutex_);
  if (!cleanerRunning_) return pass;
  if (nextPass_ && *nextPass_ > now) {
    pass.nextPass = nextPass_;
    return pass;
  }
  // Releases are queued in time order, so the first connection still within the limit ends the
  // search.
  while (!idle_.empty() && now - idle_.front().releasedAt > idleLimit) {
    pass.expired.push_back(idle_.front().fd);
    idle_.pop_front();
    --open_;
  }
  // Busy connections keep the cleaner running, as they may yet be released and expire.
  if (open_ == 0) {
    cleanerRunning_ = false;
    nextPass_.reset();
    return pass;
  }
  // One tick past the limit, so the front connection is then strictly older than it.
  nextPass_ = idle_.empty() ? now + idleLimit
                            : idle_.front().releasedAt + idleLimit + std::chrono::nanoseconds(1);
  pass.nextPass = nextPass_;
  return pass;
}

std::size_t ConnectionPool::openCount() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

bool ConnectionPool::cleanerRunning() const {
  std::lock_guard lock(mutex_);
  return cleanerRunning_;
}

}  // namespace sigproxy::proxy
