#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sigproxy::log {

namespace {

// Lines queued beyond this make their writers wait: the log must not grow memory without bound
// when the disk or the reader falls behind.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// A batch buffer that grew past this is not kept for the next batch.
constexpr std::size_t kKeptBatchCapacity = 1024 * 1024;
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
    std::unique_lock lock(mutex_);
    // A line larger than the whole queue still goes in once the queue is empty.
    drained_.wait(lock,
                  [&] { return pending_.empty() || pending_.size() + size <= kMaxQueuedBytes; });
    for (std::string_view piece : pieces) pending_.append(piece);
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
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queued_.wait_for(lock, kBusyPollInterval,
                            [&] { return stopping_ || !pending_.empty(); })) {
        writerIdle_ = true;
        queued_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      }
      if (pending_.empty()) return;  // stopping with nothing left
      batch.swap(pending_);
      std::uint64_t batchEnd = appended_;
      int fd = fd_;
      lock.unlock();
      drained_.notify_all();
      writeAll(fd, batch);
      if (batch.capacity() > kKeptBatchCapacity) std::string().swap(batch);
      batch.clear();
      lock.lock();
      written_ = batchEnd;
      drained_.notify_all();
    }
  }

  // The outcome of a log write is not looked at, except that a reader gone away ends the
  // process by the broken-pipe signal.
  static void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;   // the writer waits for lines
  std::condition_variable drained_;  // producers wait for room, flush waits for the writer
  std::string pending_;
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
