#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// checkpoints, and at opening recovers whatever a crash or a power loss left. Used from one
// thread at a time.
//
// Entries past the last full bundle live in the tail file, framed and checksummed; an append is
// one write and one fdatasync of it. A bundle that fills is written with its tiles (each file
// written aside, synced and renamed into place), then the tail is rewritten without it.
class LogStore {
 public:
  // The directory is made when it does not exist (its parent must). The error names what is
  // wrong with the directory.
  static std::expected<std::unique_ptr<LogStore>, std::string> open(const std::string& path);
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  // Entries made durable so far; the next entry's index.
  std::uint64_t size() const { return size_; }
  // Appends the entries, in order, durably; the index of the first. On failure none of them is
  // in the log (a later append reuses their indices: nobody was given them).
  std::expected<std::uint64_t, std::string> append(
      std::span<const std::vector<std::uint8_t>> entries);
  // How long the last append's fdatasync took.
  std::chrono::steady_clock::duration lastSyncTime() const { return lastSync_; }

  // Whether everything owed to the disk is there: nothing left over by a failed write.
  bool caughtUp() const { return !tailDirty_ && unwritten_.empty() && !tailRewriteOwed_; }
  // Tries again what failed writes left undone, and checks that the directory takes a write;
  // succeeds once it does.
  std::expected<void, std::string> repair();

  // Writes the partial tiles and bundle of the current size and, over them, a checkpoint signed
  // by `sign` (which gives the signature lines for the checkpoint's text). Nothing when the
  // latest checkpoint already has this size; false then.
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
  void absorb(std::vector<std::uint8_t> entry);
  std::expected<void, std::string> writeOwed();
  std::expected<void, std::string> rewriteTail();
  std::expected<void, std::string> reopenTail();
  std::optional<std::string> directoryGone() const;
  std::vector<std::uint8_t> framedTail() const;

  struct Owed {
    std::string path;
    std::vector<std::uint8_t> bytes;
    bool bundle = false;
  };

  std::string path_;
  int directory_ = -1;
  int lock_ = -1;
  int tail_ = -1;
  std::uint64_t tailLength_ = 0;  // bytes of whole records in the tail file
  bool tailDirty_ = false;        // a failed write may have left bytes past tailLength_
  bool tailRewriteOwed_ = false;  // bundles written, the tail not yet rewritten without them
  std::uint64_t size_ = 0;
  // The entries from tailBase_ on, whose bundle is not written yet.
  std::uint64_t tailBase_ = 0;
  std::deque<std::vector<std::uint8_t>> tailEntries_;
  // At each level, the stored hashes past the level's last full tile.
  std::vector<std::vector<Hash>> edge_;
  // Full tiles and bundles not yet written, in the order they must be.
  std::deque<Owed> unwritten_;
  std::optional<PublishedCheckpoint> published_;
  std::vector<std::string> recoveryNotes_;
  std::chrono::steady_clock::duration lastSync_{};
};

}  // namespace sigproxy::transparency
