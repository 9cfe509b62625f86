#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "proxy/connection_pool.hpp"
#include "proxy/upstream_settings.hpp"

namespace sigproxy::proxy {

// The table of upstream records and the background thread that keeps it tidy. This system talks
// to one address only, so the table holds at most one record. The thread runs two cleaners:
// the idle-connection cleaner of the record, which closes connections idle for too long, and
// the record cleaner, which drops the record once nothing is open or in flight through it.
// Both are asleep, not merely idle, when there is nothing for them to do.
//
// Who touches a loop's sockets. A connection is registered with the event loop of the exchange
// that opened it, and stays registered there while it is idle in the pool. Two things touch such
// a registration from another thread, and both are safe for the same reasons: an idle
// connection has no operation outstanding and no handler queued (the exchange that used it has
// finished with it), and once it is taken out of the pool under the pool's lock nothing else
// refers to it, so exactly one thread holds the socket object; and taking a descriptor out of a
// loop's readiness set is one of the reactor's own locked operations, which any thread may call.
// - This class's thread closes connections that were idle too long (`runDuePasses`).
// - An exchange on another loop that takes an idle connection moves it to its own loop
//   (release from the old readiness set, register with its own: `getConnection` in
//   upstream_client.cpp).
// Everything else registers and touches sockets on their own loop, but for the accept path,
// which registers a caller's socket with the loop that will serve it just before handing it over.
class UpstreamRecords {
 public:
  // The record of the address, counted as having one more request in flight while this lives.
  class InFlight {
   public:
    explicit InFlight(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
    ~InFlight() {
      if (pool_) pool_->inFlight.fetch_sub(1, std::memory_order_acq_rel);
    }
    InFlight(InFlight&& other) noexcept = default;
    InFlight& operator=(InFlight&&) = delete;
    ConnectionPool& pool() const { return *pool_; }

   private:
    std::shared_ptr<ConnectionPool> pool_;
  };

  explicit UpstreamRecords(const UpstreamSettings& settings);
  // Stops the cleaners (the thread is asked to stop and joined first); idle connections are closed
  // with the record.
  ~UpstreamRecords() = default;
  UpstreamRecords(const UpstreamRecords&) = delete;
  UpstreamRecords& operator=(const UpstreamRecords&) = delete;

  InFlight enter();
  // A pool's idle-connection cleaner has just started: wakes the thread for its first pass.
  void idleCleanerStarted();

  // Whether the record exists and what it counts; for observation only.
  bool hasRecord() const;
  std::size_t openConnections() const;
  std::size_t idleConnections() const;
  std::size_t inFlight() const;

 private:
  using Clock = ConnectionPool::Clock;

  void run(std::stop_token stop);
  void wake();
  // Runs whatever pass is due at `now`; returns when the next one is due, if any is.
  std::optional<Clock::time_point> runDuePasses(const Clock::time_point& now);
  std::shared_ptr<ConnectionPool> current() const;

  const UpstreamSettings settings_;

  mutable std::shared_mutex tableMutex_;
  std::shared_ptr<ConnectionPool> record_;
  bool recordCleanerRunning_ = false;  // these two under the exclusive side of tableMutex_
  Clock::time_point nextRecordPass_;

  std::mutex wakeMutex_;
  std::condition_variable_any wakeUp_;
  bool woken_ = false;
  // Last: starts after everything it reads, and is asked to stop and joined before any of it goes.
  std::jthread thread_;
};

}  // namespace sigproxy::proxy
