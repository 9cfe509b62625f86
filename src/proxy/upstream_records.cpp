#include "proxy/upstream_records.hpp"

#include <algorithm>
#include <new>

namespace sigproxy::proxy {

UpstreamRecords::UpstreamRecords(const UpstreamSettings& settings)
    : settings_(settings), thread_([this](std::stop_token stop) { run(stop); }) {}

UpstreamRecords::InFlight UpstreamRecords::enter() {
  {
    std::shared_lock lock(tableMutex_);
    if (record_) {
      // Counted while the table is locked, so the record cleaner never drops a record that a
      // request has just found.
      record_->inFlight.fetch_add(1, std::memory_order_acq_rel);
      return InFlight(record_);
    }
  }
  bool startedRecordCleaner = false;
  std::shared_ptr<ConnectionPool> pool;
  {
    std::unique_lock lock(tableMutex_);
    if (!record_) {
      record_ = std::make_shared<ConnectionPool>(settings_.maxOpenConnections);
      if (!recordCleanerRunning_) {
        recordCleanerRunning_ = true;
        nextRecordPass_ = Clock::now() + settings_.recordSweepInterval;
        startedRecordCleaner = true;
      }
    }
    record_->inFlight.fetch_add(1, std::memory_order_acq_rel);
    pool = record_;
  }
  if (startedRecordCleaner) wake();
  return InFlight(std::move(pool));
}

void UpstreamRecords::idleCleanerStarted() {
  wake();
}

void UpstreamRecords::wake() {
  {
    std::lock_guard lock(wakeMutex_);
    woken_ = true;
  }
  wakeUp_.notify_one();
}

std::shared_ptr<ConnectionPool> UpstreamRecords::current() const {
  std::shared_lock lock(tableMutex_);
  return record_;
}

bool UpstreamRecords::hasRecord() const {
  return current() != nullptr;
}

std::size_t UpstreamRecords::openConnections() const {
  auto pool = current();
  return pool ? pool->openCount() : 0;
}

std::size_t UpstreamRecords::idleConnections() const {
  auto pool = current();
  return pool ? pool->idleCount() : 0;
}

std::size_t UpstreamRecords::inFlight() const {
  auto pool = current();
  return pool ? pool->inFlight.load(std::memory_order_relaxed) : 0;
}

void UpstreamRecords::run(std::stop_token stop) {
  std::unique_lock lock(wakeMutex_);
  while (!stop.stop_requested()) {
    // Cleared before the passes look at the state: a start signalled after this is not lost.
    woken_ = false;
    lock.unlock();
    std::optional<Clock::time_point> next;
    try {
      next = runDuePasses(Clock::now());
    } catch (const std::bad_alloc&) {
      // Out of memory for a pass: the connections stay as they are until the next one.
      next = Clock::now() + settings_.recordSweepInterval;
    }
    lock.lock();
    const auto woken = [this] { return woken_; };
    if (next)
      wakeUp_.wait_until(lock, stop, *next, woken);
    else
      wakeUp_.wait(lock, stop, woken);
  }
}

std::optional<UpstreamRecords::Clock::time_point> UpstreamRecords::runDuePasses(
    const Clock::time_point& now) {
  std::optional<Clock::time_point> next;
  if (auto pool = current()) {
    ConnectionPool::Pass pass = pool->cleanIdle(now, settings_.idleLimit);
    // The expired connections close here, with no lock held (why that is safe from this thread:
    // upstream_records.hpp).
    pass.expired.clear();
    next = pass.nextPass;
  }

  std::unique_lock lock(tableMutex_);
  if (!recordCleanerRunning_) return next;
  if (nextRecordPass_ <= now) {
    if (record_ && record_->openCount() == 0 &&
        record_->inFlight.load(std::memory_order_acquire) == 0)
      record_.reset();
    if (!record_) {
      recordCleanerRunning_ = false;
      return next;
    }
    nextRecordPass_ = now + settings_.recordSweepInterval;
  }
  return next ? std::min(*next, nextRecordPass_) : nextRecordPass_;
}

}  // namespace sigproxy::proxy
