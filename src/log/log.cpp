#include "log/log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/metrics/counters.hpp"

namespace sigproxy::log {

namespace {

// Lines queued beyond this make their writers wait: the log must not grow memory without bound
// when the disk or the reader falls behind.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// Lines from this size on (bodies, mostly) are queued as buffers of their own, formed before the
// lock is taken; smaller ones share a buffer. Either way a line is copied once.
constexpr std::size_t kOwnBufferFrom = 64 * 1024;
// A shared buffer that grew past this is not kept for reuse.
constexpr std::size_t kKeptBufferCapacity = 1024 * 1024;
// While lines keep coming the writer looks for more this often on its own, so a request thread
// need not wake it (a wake-up per line costs more than the write); only a writer gone idle is
// woken.
constexpr auto kBusyPollInterval = std::chrono::milliseconds(1);

class Writer {
 public:
  Writer() : thread_([this] { run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void append(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string ownBuffer;
    if (size >= kOwnBufferFrom) {
      ownBuffer.reserve(size);
      for (std::string_view piece : pieces) ownBuffer.append(piece);
    }
    std::unique_lock lock(mutex_);
    // A line larger than the whole queue still goes in once the queue is empty.
    drained_.wait(lock,
                  [&] { return queuedBytes_ == 0 || queuedBytes_ + size <= kMaxQueuedBytes; });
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
    bool wake = writerIdle_;
    writerIdle_ = false;
    lock.unlock();
    if (wake) queued_.notify_one();
  }

  // Needs no wake-up of its own: a writer asleep has written everything, and every line queued
  // wakes a sleeping writer. (Clearing `writerIdle_` here would leave the writer asleep through
  // the next line.)
  void flush() {
    std::unique_lock lock(mutex_);
    std::uint64_t target = appended_;
    drained_.wait(lock, [&] { return written_ >= target; });
  }

  void setDescriptor(int fd) {
    flush();
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }

 private:
  void run() {
    std::vector<std::string> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queued_.wait_for(lock, kBusyPollInterval,
                            [&] { return stopping_ || !pending_.empty(); })) {
        writerIdle_ = true;
        queued_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      }
      if (pending_.empty()) return;  // stopping with nothing left
      batch.swap(pending_);
      sharedOpen_ = false;
      queuedBytes_ = 0;
      std::uint64_t batchEnd = appended_;
      int fd = fd_;
      lock.unlock();
      drained_.notify_all();
      writeAll(fd, batch);
      lock.lock();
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
      lock.lock();
    }
  }

  // Writes the buffers in order, as few calls as the system allows. The outcome of a log write
  // is not looked at, except that a reader gone away ends the process by the broken-pipe signal.
  static void writeAll(int fd, const std::vector<std::string>& buffers) {
    constexpr std::size_t kMaxPieces = 1024;  // IOV_MAX on Linux
    std::array<iovec, kMaxPieces> pieces;
    std::size_t next = 0;     // the first buffer not yet given to a call
    std::size_t skipped = 0;  // bytes of buffers[next] already written
    while (next < buffers.size()) {
      std::size_t count = 0;
      for (std::size_t i = next; i < buffers.size() && count < kMaxPieces; ++i) {
        std::size_t from = i == next ? skipped : 0;
        if (buffers[i].size() == from) continue;
        pieces[count++] =
            iovec{const_cast<char*>(buffers[i].data() + from), buffers[i].size() - from};
      }
      if (count == 0) return;
      ssize_t n = ::writev(fd, pieces.data(), static_cast<int>(count));
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Moves past what was written.
      auto left = static_cast<std::size_t>(n);
      metrics::add(metrics::Counter::logBytesWritten, left);
      while (next < buffers.size()) {
        std::size_t rest = buffers[next].size() - skipped;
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

  std::mutex mutex_;
  std::condition_variable queued_;    // the writer waits for lines
  std::condition_variable drained_;   // producers wait for room, flush waits for the writer
  std::vector<std::string> pending_;  // whole lines, in order, in as few buffers as may be
  std::string spare_;                 // a shared buffer kept from an earlier batch
  bool sharedOpen_ = false;           // small lines may go on at the end of pending_.back()
  std::size_t queuedBytes_ = 0;
  std::uint64_t appended_ = 0;  // calls queued so far
  std::uint64_t written_ = 0;   // calls written so far
  int fd_ = STDOUT_FILENO;
  bool stopping_ = false;
  bool writerIdle_ = false;  // the writer sleeps until woken
  std::thread thread_;
};

Writer& writer() {
  static Writer instance;
  return instance;
}

}  // namespace

void write(std::initializer_list<std::string_view> pieces) {
  writer().append(pieces);
}

void flush() {
  writer().flush();
}

void setDescriptor(int fd) {
  writer().setDescriptor(fd);
}

}  // namespace sigproxy::log
