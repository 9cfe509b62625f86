/*
 * Runs the log's two loops and passes work and results between them under one mutex. A caller's
 * entry is encoded and queued while the caller is suspended; appendLoop takes the whole queue at
 * once, and commit makes it durable with one store append and resumes the callers. When that
 * append fills a bundle, tileLoop is woken to write tiles and then publish a checkpoint if one is
 * due. Store calls that write run with the mutex released, so callers can queue entries and read
 * stats meanwhile.
 */
#include "transparency/log_writer.hpp"

#include <algorithm>

namespace sigproxy::transparency {

namespace {

constexpr auto kRepairInterval = std::chrono::milliseconds(500);

// Index of the first bound not below the value, so a bound belongs to its own bucket: with the
// group-commit bounds, a batch of 3 goes to index 2, one of 256 to index 8, and one of 257 to
// index 9, the extra bucket at the end.
template <std::size_t N>
std::size_t bucketOf(const std::array<std::uint64_t, N>& bounds, std::uint64_t value) {
  return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) -
                                  bounds.begin());
}

}  // namespace

LogWriter::LogWriter(std::unique_ptr<LogStore> store, Settings settings)
    : store_(std::move(store)), settings_(std::move(settings)), directory_(store_->directory()) {
  // Filled in before the threads start, so no lock is needed and a recovered log reports its sizes
  // at once.
  published_ = store_->published();
  stats_.durableSize = store_->size();
  stats_.publishedSize = published_ ? published_->size : 0;
  appender_ = std::thread([this] { appendLoop(); });
  tiler_ = std::thread([this] { tileLoop(); });
}

LogWriter::~LogWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  tilesWanted_.notify_one();
  // Both threads use the store, so they must end before the members are destroyed.
  appender_.join();
  tiler_.join();
}

io::Task<std::expected<std::uint64_t, std::string>> LogWriter::append(const Entry& entry) {
  std::vector<std::uint8_t> bytes = encodeEntry(entry);
  co_return co_await io::suspendUntilResumed<Result>([this, &bytes](io::Resumer<Result> resume) {
    bool first = false;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        resume(std::unexpected(std::string("the log is closing")));
        return;
      }
      first = queue_.empty();
      queue_.push_back(Waiting{std::move(bytes), std::move(resume)});
    }
    // A writer that is syncing finds the queue when it is done; only an idle one needs waking.
    if (first) wake_.notify_one();
  });
}

std::optional<std::string> LogWriter::failure() const {
  const std::lock_guard lock(mutex_);
  if (failure_) return failure_;
  if (publishFailure_) return "cannot publish a checkpoint: " + *publishFailure_;
  return std::nullopt;
}

std::optional<PublishedCheckpoint> LogWriter::latestCheckpoint() const {
  const std::lock_guard lock(mutex_);
  return published_;
}

LogStats LogWriter::stats() const {
  const std::lock_guard lock(mutex_);
  return stats_;
}

std::expected<void, std::string> LogWriter::publishNow() {
  // Noted before the attempt, so that a failed one also waits out the interval.
  lastPublishTry_ = std::chrono::steady_clock::now();
  auto published = store_->publish(settings_.origin, settings_.sign);
  const std::lock_guard lock(mutex_);
  if (!published) {
    publishFailure_ = published.error();
    return std::unexpected(published.error());
  }
  publishFailure_.reset();
  if (*published) ++stats_.checkpointsPublished;
  published_ = store_->published();
  stats_.publishedSize = published_ ? published_->size : 0;
  return {};
}

void LogWriter::commit(std::vector<Waiting>& batch) {
  std::vector<std::vector<std::uint8_t>> entries;
  entries.reserve(batch.size());
  for (Waiting& waiting : batch) entries.push_back(std::move(waiting.entry));
  const auto first = store_->append(entries);
  {
    const std::lock_guard lock(mutex_);
    if (first) {
      failure_.reset();
      stats_.entriesAppended += batch.size();
      stats_.durableSize = store_->size();
      // Compares whole bundles of 256 entries: going from 255 to 256 changes 0 to 1 and wakes the
      // tiling thread, going from 256 to 300 does not. tileLoop waits for this counter to change,
      // not for the notify alone.
      if (stats_.durableSize / 256 != bundlesAppended_) {
        bundlesAppended_ = stats_.durableSize / 256;
        tilesWanted_.notify_one();
      }
      ++stats_.groupCommits[bucketOf(kGroupCommitBounds, batch.size())];
      stats_.groupCommitEntries += batch.size();
      const auto syncNs = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(store_->lastSyncTime()).count());
      ++stats_.syncs[bucketOf(kSyncBoundsNs, syncNs)];
      stats_.syncNs += syncNs;
    } else {
      failure_ = first.error();
      stats_.appendFailures += batch.size();
    }
  }
  // Resumed after the stats are updated, so a caller given an index finds durableSize already past
  // it. With a first index of 1000, a batch of three gets 1000, 1001 and 1002.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (first)
      batch[i].resume(*first + i);
    else
      batch[i].resume(std::unexpected(first.error()));
  }
  batch.clear();
}

void LogWriter::publishIfDue(std::chrono::steady_clock::time_point now) {
  const auto published = store_->published();
  const bool behind = !published || published->size < store_->size();
  if (!behind || now - lastPublishTry_ < settings_.interval) return;
  [[maybe_unused]] auto done = publishNow();  // a failure is kept for readiness
}

void LogWriter::tileLoop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto published = store_->published();
      const bool behind = !published || published->size < store_->size();
      // Entries may arrive meanwhile: looked at again after an interval at most.
      auto deadline = behind ? lastPublishTry_ + settings_.interval
                             : std::chrono::steady_clock::now() + settings_.interval;
      // After a failure the tiles are tried again within 500 ms even when the interval is longer;
      // publishIfDue still holds the checkpoint to the interval.
      if (publishFailure_)
        deadline = std::min(deadline, std::chrono::steady_clock::now() + kRepairInterval);
      const std::uint64_t seen = bundlesAppended_;
      tilesWanted_.wait_until(lock, deadline,
                              [this, seen] { return stopping_ || bundlesAppended_ != seen; });
      if (stopping_) return;
    }
    // Full bundles as they fill, so the tail can let them go; a checkpoint when it is due.
    if (auto written = store_->writeTiles(); !written) {
      const std::lock_guard lock(mutex_);
      publishFailure_ = written.error();
    }
    publishIfDue(std::chrono::steady_clock::now());
  }
}

void LogWriter::appendLoop() {
  std::vector<Waiting> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      auto deadline = std::chrono::steady_clock::time_point::max();
      if (failure_) deadline = now + kRepairInterval;
      wake_.wait_until(lock, deadline, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        // Entries still queued are refused, not appended; a batch taken earlier was committed
        // before the loop came back here.
        for (Waiting& waiting : queue_)
          waiting.resume(std::unexpected(std::string("the log is closing")));
        queue_.clear();
        return;
      }
      // batch is empty here, so the swap empties queue_, which append's wake-up test relies on,
      // and both vectors keep their room.
      batch.swap(queue_);
    }
    if (!batch.empty()) {
      commit(batch);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    bool failing = false;
    {
      const std::lock_guard lock(mutex_);
      failing = failure_.has_value();
    }
    // Reached only after a timed wait with nothing queued: entries that arrive are committed
    // first, and a successful append clears failure_ by itself.
    if (failing && now - lastRepair_ >= kRepairInterval) {
      lastRepair_ = now;
      auto repaired = store_->repair();
      const std::lock_guard lock(mutex_);
      if (repaired)
        failure_.reset();
      else
        failure_ = repaired.error();
    }
  }
}

}  // namespace sigproxy::transparency
