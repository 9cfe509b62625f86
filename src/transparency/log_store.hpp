#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transparency/entry.hpp"
#include "transparency/hash.hpp"

namespace sigproxy::transparency {

// A checkpoint the directory holds: the one found at start-up, or the last one published.
struct PublishedCheckpoint {
  std::string origin;
  std::uint64_t size = 0;
  Hash root{};
  std::string note;  // the whole signed note, as the file holds it
};

// The one part of the log that touches the disk: it owns the directory (held with a lock while
// the process runs), appends entries durably, writes tiles and bundles as they fill, publishes
// checkpoints, and at opening recovers whatever a crash or a power loss left.
//
// Two threads share it, each on its own side. The appending side makes entries durable in the
// tail file, framed and checksummed: an append is one synced write (RWF_DSYNC, or a write and an
// fdatasync where the kernel refuses it; the file is filled ahead with zeros, so the sync writes
// data, not the file's size). The tiling side takes the
// appended entries into the tree, writes the bundles and tiles they fill (each file written aside,
// synced and renamed into place, then their folders synced), and publishes checkpoints over them.
// The tail keeps every entry whose bundle is not durable yet, and is rewritten without the others
// now and then; so the slow part, making new files durable, is never on a reply's way.
class LogStore {
 public:
  // The directory is made when it does not exist (its parent must). The error names what is
  // wrong with the directory.
  static std::expected<std::unique_ptr<LogStore>, std::string> open(const std::string& path);
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  // -- The appending side.
  // Entries made durable so far; the next entry's index. Read from any thread.
  std::uint64_t size() const { return size_.load(std::memory_order_acquire); }
  // Appends the entries, in order, durably; the index of the first. They are handed on to the
  // tiling side only then. On failure none of them is in the log (a later append reuses their
  // indices: nobody was given them).
  std::expected<std::uint64_t, std::string> append(std::span<const EncodedEntry> entries);
  // How long the last append's write and sync took.
  std::chrono::steady_clock::duration lastSyncTime() const { return lastSync_; }
  // Whether a failed write left anything to repair before the next append.
  bool appendsCaughtUp() const { return !tailDirty_ && tail_ >= 0; }
  // Cuts back what a failed write left, and checks that the directory takes a write; succeeds
  // once it does.
  std::expected<void, std::string> repair();
  // Syncs the folders that the bundles [from, to) and the tiles they complete are named in.
  std::expected<void, std::string> syncFoldersOfBundles(std::uint64_t from, std::uint64_t to) const;

  // -- The tiling side.
  // Takes the entries appended since into the tree, and makes durable the bundles and tiles they
  // fill.
  std::expected<void, std::string> writeTiles();
  // The entries in the tree (appended and taken in by writeTiles).
  std::uint64_t treeSize() const { return treeSize_; }
  // After writeTiles: writes the partial tiles and bundle of the tree's size and, over them, a
  // checkpoint signed by `sign` (which gives the signature lines for the checkpoint's text).
  // Nothing when the latest checkpoint already has this size; false then.
  using NoteSigner = std::function<std::string(std::string_view text)>;
  std::expected<bool, std::string> publish(std::string_view origin, const NoteSigner& sign);
  const std::optional<PublishedCheckpoint>& published() const { return published_; }

  // What opening repaired, one line each ("cut back a torn tail: ...").
  const std::vector<std::string>& recoveryNotes() const { return recoveryNotes_; }
  // The directory's descriptor, for reading its files elsewhere.
  int directory() const { return directory_; }
  const std::string& path() const { return path_; }

 private:
  LogStore() = default;
  std::expected<void, std::string> recover();
  std::expected<void, std::string> loadRightEdge(std::uint64_t fullBundles);
  std::expected<std::vector<std::uint8_t>, std::string> fullTile(int level, std::uint64_t index);
  void absorb(const EncodedEntry& entry);
  std::expected<void, std::string> writeOwed();
  // Frames entry `index` at the end of the live records.
  void frameRecord(std::uint64_t index, std::span<const std::uint8_t> entry);
  std::expected<void, std::string> rewriteTail(std::span<const std::uint8_t> records);
  std::expected<void, std::string> reopenTail();
  std::optional<std::string> directoryGone() const;
  void compactTail();

  struct Owed {
    std::string path;
    std::vector<std::uint8_t> bytes;
    bool bundle = false;
  };

  std::string path_;
  int directory_ = -1;
  int lock_ = -1;
  std::vector<std::string> recoveryNotes_;

  // The appending side's.
  int tail_ = -1;
  std::uint64_t tailLength_ = 0;     // bytes of whole records in the tail file
  std::uint64_t tailAllocated_ = 0;  // bytes the file has, zeros past the records
  bool tailDirty_ = false;           // a failed write may have left bytes past tailLength_
  bool dsyncWrites_ = true;          // until the kernel refuses RWF_DSYNC
  std::atomic<std::uint64_t> size_{0};
  // The framed records of the tail from entry liveBase_ on (a bundle's first): those whose bundle
  // is not durable yet, past the first liveFront_ bytes of liveRecords_, which are let go. One
  // buffer kept for good, so that an append's records are framed without allocating; the batch
  // written is its end.
  std::uint64_t liveBase_ = 0;
  std::vector<std::uint8_t> liveRecords_;
  std::size_t liveFront_ = 0;
  // Where in liveRecords_ each later bundle's first record begins.
  std::deque<std::size_t> liveBundleStarts_;
  std::chrono::steady_clock::duration lastSync_{};

  // Handed from the appending side to the tiling side.
  std::mutex handoffMutex_;
  std::vector<EncodedEntry> handoff_;             // guarded by handoffMutex_
  std::atomic<std::uint64_t> bundlesDurable_{0};  // full bundles whose names are durable

  // The tiling side's.
  std::uint64_t treeSize_ = 0;
  // The entries from tailBase_ on, whose bundle is not written yet.
  std::uint64_t tailBase_ = 0;
  std::vector<EncodedEntry> tailEntries_;
  std::vector<EncodedEntry> arrived_;  // the handoff taken, kept for its room
  // At each level, the stored hashes past the level's last full tile.
  std::vector<std::vector<Hash>> edge_;
  // Full tiles and bundles not yet written, in the order they must be.
  std::deque<Owed> unwritten_;
  std::optional<PublishedCheckpoint> published_;
};

}  // namespace sigproxy::transparency
