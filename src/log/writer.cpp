#include "log/writer.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "io/resumer.hpp"
#include "io/task.hpp"
#include "metrics/counters.hpp"

namespace sigproxy::log {

namespace {

// Lines from this size on (bodies, mostly) are queued as buffers of their own, formed before the
// lock is taken; smaller ones share a buffer. Either way a line is copied once.
constexpr std::size_t kOwnBufferFrom = 64 * 1024;
// A shared buffer that grew past this is not kept for reuse.
constexpr std::size_t kKeptBufferCapacity = 1024 * 1024;
// While lines keep coming the writer looks for more this often on its own, so a request thread
// need not wake it (a wake-up per line costs more than the write); only a writer gone idle is
// woken.
constexpr auto kBusyPollInterval = std::chrono::milliseconds(1);
// Tries at the lock before sleeping on it. Each holder copies one line at most, a few hundred
// nanoseconds; sleeping and being woken costs two system calls and microseconds on each side.
constexpr int kLockSpins = 200;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::size_t totalSize(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  return size;
}

std::string ownBufferFor(std::span<const std::string_view> pieces, std::size_t size) {
  std::string buffer;
  if (size >= kOwnBufferFrom) {
    buffer.reserve(size);
    for (std::string_view piece : pieces) buffer.append(piece);
  }
  return buffer;
}

}  // namespace

Writer::Writer(int fd, std::size_t capacity)
    : capacity_(capacity), fd_(fd), thread_([this](std::stop_token stop) { run(stop); }) {}

// The thread is asked to stop and joined; it writes out what is queued first.
Writer::~Writer() = default;

bool Writer::fits(std::size_t size) const {
  const std::size_t used = queuedBytes_ + reservedBytes_;
  return used == 0 || used + size <= capacity_;
}

bool Writer::mayQueueNow(std::size_t size) const {
  return !closedForGood_ && waiters_.empty() && fits(size);
}

void Writer::queueLocked(std::span<const std::string_view> pieces, std::size_t size,
                         std::string& ownBuffer) {
  if (size >= kOwnBufferFrom) {
    pending_.push_back(std::move(ownBuffer));
    sharedOpen_ = false;
  } else {
    if (!sharedOpen_) {
      pending_.push_back(std::exchange(spare_, std::string()));
      sharedOpen_ = true;
    }
    for (std::string_view piece : pieces) pending_.back().append(piece);
  }
  queuedBytes_ += size;
  metrics::add(metrics::Counter::logBytesQueued, size);
  ++appended_;
}

void Writer::lockSoon(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (lock.try_lock()) return;
    cpuRelax();
  }
  lock.lock();
}

void Writer::wakeWriter(std::unique_lock<std::mutex>& lock) {
  const bool wake = writerIdle_;
  writerIdle_ = false;
  lock.unlock();
  if (wake) queued_.notify_one();
}

void Writer::write(std::initializer_list<std::string_view> list) {
  const std::span<const std::string_view> pieces(list.begin(), list.size());
  const std::size_t size = totalSize(pieces);
  std::string ownBuffer = ownBufferFor(pieces, size);
  std::unique_lock lock(mutex_, std::defer_lock);
  lockSoon(lock);
  drained_.wait(lock, [&] { return mayQueueNow(size); });
  queueLocked(pieces, size, ownBuffer);
  wakeWriter(lock);
}

bool Writer::tryWrite(std::span<const std::string_view> pieces) {
  const std::size_t size = totalSize(pieces);
  std::string ownBuffer = ownBufferFor(pieces, size);
  std::unique_lock lock(mutex_, std::defer_lock);
  lockSoon(lock);
  if (!mayQueueNow(size)) return false;
  queueLocked(pieces, size, ownBuffer);
  wakeWriter(lock);
  return true;
}

io::Task<void> Writer::asyncWrite(std::span<const std::string_view> pieces) {
  const std::size_t size = totalSize(pieces);
  std::string ownBuffer = ownBufferFor(pieces, size);
  std::unique_lock lock(mutex_, std::defer_lock);
  lockSoon(lock);
  if (!mayQueueNow(size)) {
    lock.unlock();
    for (;;) {
      co_await roomFor(size);
      lock.lock();
      if (!closedForGood_) break;
      // The room came before the queue closed; the lines may not go in after it.
      lock.unlock();
    }
    reservedBytes_ -= size;
  }
  queueLocked(pieces, size, ownBuffer);
  wakeWriter(lock);
}

io::Task<void> Writer::roomFor(std::size_t size) {
  co_await io::suspendUntilResumed<>([this, size](io::Resumer<> resume) {
    std::unique_lock lock(mutex_);
    if (mayQueueNow(size)) {  // the room came since the caller looked
      reservedBytes_ += size;
      lock.unlock();
      resume();
      return;
    }
    waiters_.push_back({size, std::move(resume)});
  });
}

void Writer::admitWaiters(std::vector<io::Resumer<>>& resumed) {
  while (!closedForGood_ && !waiters_.empty() && fits(waiters_.front().size)) {
    reservedBytes_ += waiters_.front().size;
    resumed.push_back(std::move(waiters_.front().resume));
    waiters_.pop_front();
  }
}

// Needs no wake-up of its own: a writer asleep has written everything, and every line queued
// wakes a sleeping writer. (Clearing `writerIdle_` here would leave the writer asleep through
// the next line.)
void Writer::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = appended_;
  drained_.wait(lock, [&] { return written_ >= target; });
}

void Writer::flushForGood() {
  std::unique_lock lock(mutex_);
  closedForGood_ = true;
  const std::uint64_t target = appended_;
  drained_.wait(lock, [&] { return written_ >= target; });
}

void Writer::setDescriptor(int fd) {
  flush();
  std::lock_guard lock(mutex_);
  fd_ = fd;
}

void Writer::run(std::stop_token stop) {
  // The request is made before the callback takes the lock, so the writer sees it either when it
  // next looks or when this wakes it.
  const std::stop_callback wakeToStop(stop, [this] {
    mutex_.lock();
    mutex_.unlock();
    queued_.notify_one();
  });
  std::vector<std::string> batch;
  std::vector<io::Resumer<>> resumed;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queued_.wait_for(lock, kBusyPollInterval,
                          [&] { return stop.stop_requested() || !pending_.empty(); })) {
      writerIdle_ = true;
      queued_.wait(lock, [&] { return stop.stop_requested() || !pending_.empty(); });
    }
    if (pending_.empty()) return;  // stopping with nothing left
    batch.swap(pending_);
    sharedOpen_ = false;
    queuedBytes_ = 0;
    admitWaiters(resumed);
    const std::uint64_t batchEnd = appended_;
    const int fd = fd_;
    lock.unlock();
    drained_.notify_all();
    for (io::Resumer<>& resume : resumed) resume();
    resumed.clear();
    writeAll(fd, batch);
    lockSoon(lock);
    // One shared buffer is kept for the lines to come; the rest go.
    for (std::string& buffer : batch) {
      if (spare_.capacity() == 0 && buffer.capacity() < kKeptBufferCapacity &&
          buffer.size() < kOwnBufferFrom) {
        buffer.clear();
        spare_.swap(buffer);
      }
    }
    written_ = batchEnd;
    lock.unlock();
    batch.clear();  // frees the buffers outside the lock
    drained_.notify_all();
    lockSoon(lock);
  }
}

// Writes the buffers in order, as few calls as the system allows. The outcome of a log write is
// not looked at, except that a reader gone away ends the process by the broken-pipe signal.
void Writer::writeAll(int fd, const std::vector<std::string>& buffers) {
  constexpr std::size_t kMaxPieces = 1024;  // IOV_MAX on Linux
  std::array<iovec, kMaxPieces> pieces;
  std::size_t next = 0;     // the first buffer not yet given to a call
  std::size_t skipped = 0;  // bytes of buffers[next] already written
  while (next < buffers.size()) {
    std::size_t count = 0;
    for (std::size_t i = next; i < buffers.size() && count < kMaxPieces; ++i) {
      const std::size_t from = i == next ? skipped : 0;
      if (buffers[i].size() == from) continue;
      pieces[count++] =
          iovec{const_cast<char*>(buffers[i].data() + from), buffers[i].size() - from};
    }
    if (count == 0) return;
    const ssize_t n = ::writev(fd, pieces.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Moves past what was written.
    auto left = static_cast<std::size_t>(n);
    metrics::add(metrics::Counter::logBytesWritten, left);
    while (next < buffers.size()) {
      const std::size_t rest = buffers[next].size() - skipped;
      if (left < rest) {
        skipped += left;
        break;
      }
      left -= rest;
      ++next;
      skipped = 0;
    }
  }
}

}  // namespace sigproxy::log
