#pragma once

// The proxy's counters. Every thread that counts writes to a block of its own, so counting never
// writes a cache line that another core writes too; a scrape sums the blocks. A block has one
// writer, so an increment is a plain load and store (no locked instruction); the scrape's loads
// may miss an increment that is under way, never tear one.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sigproxy::metrics {

// Each relayed reply is counted under exactly one of the first three.
enum class Counter : std::size_t {
  signed_,           // relayed replies signed for them
  signingFailed,     // relayed replies whose signing failed (they go out with code 500)
  signatureCached,   // relayed replies whose signature came from the signature cache
  relayedBodyBytes,  // bytes of the bodies of relayed replies
  logBytesQueued,
  logBytesWritten,
  count_,
};

// Why an exchange with the upstream failed, as the error reply reports it.
enum class RelayFailure : std::size_t {
  connectRefused,
  connectTimeout,
  noFreeConnection,
  reset,      // the upstream closed or reset the connection before its answer was complete
  malformed,  // the answer is not well-formed HTTP
  cancelled,  // the caller went away first
  other,
  count_,
};

// Replies on the proxy's own port by the first digit of their status: 1xx to 5xx, then other.
inline constexpr std::size_t kStatusClasses = 6;

// The statuses of the server's own error replies, then one slot for any other. The server
// checks at compile time that each of its replies has its own slot here.
inline constexpr std::array<int, 9> kServerErrorStatuses{400, 404, 408, 413, 431,
                                                         500, 501, 502, 503};
constexpr bool hasServerErrorSlot(int status) {
  for (int listed : kServerErrorStatuses)
    if (listed == status) return true;
  return false;
}

enum class Timing : std::size_t {
  request,   // from a request's head being read to its reply being queued
  upstream,  // one exchange with the upstream, every attempt of it
  signing,   // hashing and signing a reply body
  count_,
};

// Upper bounds of the duration buckets, in nanoseconds (10 µs to 10 s); one more bucket holds
// the rest.
inline constexpr std::array<std::uint64_t, 19> kBucketBoundsNs{
    10'000,        25'000,        50'000,        100'000,       250'000,
    500'000,       1'000'000,     2'500'000,     5'000'000,     10'000'000,
    25'000'000,    50'000'000,    100'000'000,   250'000'000,   500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

struct HistogramValues {
  std::array<std::uint64_t, kBucketBoundsNs.size() + 1> buckets{};  // not cumulative
  std::uint64_t sumNs = 0;
  std::uint64_t count = 0;
};

// Everything counted so far, summed over every thread.
struct Snapshot {
  std::array<std::uint64_t, static_cast<std::size_t>(Counter::count_)> counters{};
  std::array<std::uint64_t, static_cast<std::size_t>(RelayFailure::count_)> relayFailures{};
  std::array<std::uint64_t, kStatusClasses> replies{};
  std::array<std::uint64_t, kServerErrorStatuses.size() + 1> serverErrors{};
  std::array<HistogramValues, static_cast<std::size_t>(Timing::count_)> timings{};

  std::uint64_t operator[](Counter counter) const {
    return counters[static_cast<std::size_t>(counter)];
  }
};

void add(Counter counter, std::uint64_t amount = 1);
void countRelayFailure(RelayFailure kind);
// A reply written on the proxy's port, counted by its status class (0 counts as 200).
void countReply(int status);
// One of the server's own error replies.
void countServerError(int status);
void observe(Timing timing, std::chrono::steady_clock::duration duration);

Snapshot snapshot();

// Records the time from its making to `record`; nothing when not asked to (a request that ended
// without a reply, for one).
class Stopwatch {
 public:
  Stopwatch() : started_(std::chrono::steady_clock::now()) {}
  void record(Timing timing) const { observe(timing, std::chrono::steady_clock::now() - started_); }

 private:
  std::chrono::steady_clock::time_point started_;
};

// Measures from its making to `stop()`, or to its end when not stopped.
class ScopedTimer {
 public:
  explicit ScopedTimer(Timing timing)
      : timing_(timing), started_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() { stop(); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    observe(timing_, std::chrono::steady_clock::now() - started_);
  }

 private:
  Timing timing_;
  std::chrono::steady_clock::time_point started_;
  bool stopped_ = false;
};

}  // namespace sigproxy::metrics
