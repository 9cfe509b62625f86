#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io/resumer.hpp"
#include "transparency/entry_log.hpp"
#include "transparency/log_store.hpp"

namespace sigproxy::transparency {

// Upper bounds of the group-commit size buckets (entries made durable by one sync); one more
// bucket holds the rest.
inline constexpr std::array<std::uint64_t, 9> kGroupCommitBounds{1, 2, 4, 8, 16, 32, 64, 128, 256};
// Upper bounds of the sync-time buckets, in nanoseconds.
inline constexpr std::array<std::uint64_t, 12> kSyncBoundsNs{
    25'000,    50'000,    100'000,    250'000,    500'000,     1'000'000,
    2'500'000, 5'000'000, 10'000'000, 25'000'000, 100'000'000, 1'000'000'000};

// What the metrics page shows of the log.
struct LogStats {
  std::uint64_t entriesAppended = 0;
  std::uint64_t checkpointsPublished = 0;
  std::uint64_t durableSize = 0;
  std::uint64_t publishedSize = 0;
  std::uint64_t appendFailures = 0;  // entries refused because they could not be made durable
  std::array<std::uint64_t, kGroupCommitBounds.size() + 1> groupCommits{};  // not cumulative
  std::uint64_t groupCommitEntries = 0;
  std::array<std::uint64_t, kSyncBoundsNs.size() + 1> syncs{};  // not cumulative
  std::uint64_t syncNs = 0;
};

// The log's writer: two threads of its own over the store. The appending thread makes entries
// durable: those that arrive while it syncs are appended together by the next sync (group
// commit), and each waiting reply is resumed on its own loop with its index. The tiling thread
// writes the bundles and tiles they fill and publishes checkpoints, at most once an interval while
// entries arrive. While appends fail, every entry is refused with the reason, and the store is
// tried again twice a second, so the log heals by itself once the disk does.
class LogWriter final : public EntryLog {
 public:
  struct Settings {
    std::chrono::milliseconds interval{1000};
    std::string origin;
    LogStore::NoteSigner sign;
  };

  LogWriter(std::unique_ptr<LogStore> store, Settings settings);
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  io::Task<std::expected<std::uint64_t, std::string>> append(const Entry& entry) override;

  // Why entries cannot be made durable now; nothing while they can.
  std::optional<std::string> failure() const;
  std::optional<PublishedCheckpoint> latestCheckpoint() const;
  LogStats stats() const;
  // The directory's descriptor, for reading tiles.
  int directory() const { return directory_; }
  const std::string& origin() const { return settings_.origin; }

 private:
  using Result = std::expected<std::uint64_t, std::string>;
  struct Waiting {
    std::vector<std::uint8_t> entry;
    io::Resumer<Result> resume;
  };

  void appendLoop();
  void tileLoop();
  void commit(std::vector<Waiting>& batch);
  void publishIfDue(std::chrono::steady_clock::time_point now);
  // A checkpoint of what is durable now; the failure is also kept for readiness. The first one
  // is due at once, so a log that recovered entries publishes them without waiting for more.
  std::expected<void, std::string> publishNow();

  std::unique_ptr<LogStore> store_;  // the writer thread's only, once it runs
  Settings settings_;
  int directory_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Waiting> queue_;                    // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  std::optional<std::string> failure_;            // the last append's, guarded by mutex_
  std::optional<std::string> publishFailure_;     // the last publication's, guarded by mutex_
  std::optional<PublishedCheckpoint> published_;  // guarded by mutex_
  LogStats stats_;                                // guarded by mutex_

  std::condition_variable tilesWanted_;  // a bundle filled, or stopping
  std::uint64_t bundlesAppended_ = 0;    // guarded by mutex_

  std::chrono::steady_clock::time_point lastPublishTry_{};  // the tiling thread's
  std::chrono::steady_clock::time_point lastRepair_{};      // the appending thread's
  std::thread appender_;
  std::thread tiler_;
};

}  // namespace sigproxy::transparency
