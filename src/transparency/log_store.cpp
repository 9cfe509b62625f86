#include "transparency/log_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "transparency/base64.hpp"
#include "transparency/bundle.hpp"
#include "transparency/checkpoint.hpp"
#include "transparency/durable_file.hpp"
#include "transparency/note.hpp"
#include "transparency/tail_record.hpp"
#include "transparency/tile_path.hpp"
#include "transparency/tile_reader.hpp"
#include "transparency/tree.hpp"

namespace sigproxy::transparency {

namespace {

constexpr std::string_view kLockFile = ".sigproxy-lock";
constexpr std::string_view kTailFile = ".sigproxy-tail";
constexpr std::string_view kProbeFile = ".sigproxy-probe";
constexpr std::string_view kCheckpointFile = "checkpoint";
constexpr std::size_t kProbeSize = 4096;
// The tail is filled ahead with this many zeros at a time, so that an append's sync writes data
// only, not the file's new size.
constexpr std::size_t kTailAhead = 256 << 10;
// The tail is rewritten without the entries whose bundles are durable once it holds this much
// and they are more than half of it.
constexpr std::uint64_t kTailCompactionBytes = 4 << 20;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The body of a checkpoint file: origin, size and root; the rest is the note's signatures.
std::expected<PublishedCheckpoint, std::string> parseCheckpointFile(std::string note) {
  const auto bad = [](std::string_view why) {
    return std::unexpected("checkpoint: " + std::string(why));
  };
  const std::size_t textEnd = note.find("\n\n");
  if (textEnd == std::string::npos) return bad("no blank line before the signatures");
  const std::string_view text = std::string_view(note).substr(0, textEnd + 1);
  const std::size_t first = text.find('\n');
  const std::size_t second = text.find('\n', first + 1);
  const std::size_t third = second == std::string_view::npos ? second : text.find('\n', second + 1);
  if (third == std::string_view::npos) return bad("fewer than three lines");
  PublishedCheckpoint checkpoint;
  checkpoint.origin = std::string(text.substr(0, first));
  const std::string_view sizeText = text.substr(first + 1, second - first - 1);
  const auto [end, error] =
      std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), checkpoint.size);
  if (error != std::errc() || end != sizeText.data() + sizeText.size() || sizeText.empty())
    return bad("the size is not a number");
  const auto root = base64Decode(text.substr(second + 1, third - second - 1));
  if (!root || root->size() != checkpoint.root.size()) return bad("the root is not a hash");
  std::copy(root->begin(), root->end(), checkpoint.root.begin());
  checkpoint.note = std::move(note);
  return checkpoint;
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::expected<std::unique_ptr<LogStore>, std::string> LogStore::open(const std::string& path) {
  std::unique_ptr<LogStore> store(new LogStore());
  store->path_ = path;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(fileFailure("make", path, errno));
  store->directory_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (store->directory_ < 0) return std::unexpected(fileFailure("open", path, errno));
  store->lock_ = ::openat(store->directory_, std::string(kLockFile).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (store->lock_ < 0)
    return std::unexpected(fileFailure("create", path + "/" + std::string(kLockFile), errno));
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(store->lock_, F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES)
      return std::unexpected(path + " is held by another running sigproxy");
    return std::unexpected(fileFailure("lock", path + "/" + std::string(kLockFile), errno));
  }
  if (auto recovered = store->recover(); !recovered) return std::unexpected(recovered.error());
  return store;
}

LogStore::~LogStore() {
  for (const int fd : {tail_, lock_, directory_})
    if (fd >= 0) ::close(fd);
}

std::expected<std::vector<std::uint8_t>, std::string> LogStore::fullTile(int level,
                                                                         std::uint64_t index) {
  const std::string path = tilePath(TileId{.level = level, .index = index, .width = 256});
  auto read = readWholeFile(directory_, path);
  if (!read) return std::unexpected(read.error());
  if (*read && (*read)->size() == kTileWidth * sizeof(Hash)) return std::move(**read);
  if (level != 0) return std::unexpected("tile " + path + " is missing or cut short");
  // A level-0 tile is its bundle's leaf hashes: made again from the bundle.
  const std::string bundlePath =
      tilePath(TileId{.level = TileId::kEntries, .index = index, .width = 256});
  auto bundle = readWholeFile(directory_, bundlePath);
  if (!bundle) return std::unexpected(bundle.error());
  if (!*bundle) return std::unexpected("bundle " + bundlePath + " is missing");
  auto entries = decodeBundle(**bundle);
  if (!entries || entries->size() != kTileWidth)
    return std::unexpected("bundle " + bundlePath + " does not hold 256 entries");
  std::vector<std::uint8_t> tile;
  for (const auto& entry : *entries) {
    const Hash leaf = leafHash(entry);
    tile.insert(tile.end(), leaf.begin(), leaf.end());
  }
  if (auto written = writeDurably(directory_, path, tile); !written)
    return std::unexpected(written.error());
  recoveryNotes_.push_back("made " + path + " again from its bundle");
  return tile;
}

std::expected<void, std::string> LogStore::loadRightEdge(std::uint64_t fullBundles) {
  edge_.assign(1, {});
  // Level l holds one hash for each full tile of level l-1.
  std::uint64_t hashes = fullBundles;
  for (int level = 1; hashes > 0; ++level, hashes /= kTileWidth) {
    edge_.emplace_back();
    for (std::uint64_t j = hashes / kTileWidth * kTileWidth; j < hashes; ++j) {
      auto tile = fullTile(level - 1, j);
      if (!tile) return std::unexpected(tile.error());
      std::vector<Hash> below(kTileWidth);
      for (std::size_t i = 0; i < kTileWidth; ++i)
        std::copy_n(tile->begin() + static_cast<std::ptrdiff_t>(i * sizeof(Hash)), sizeof(Hash),
                    below[i].begin());
      edge_.back().push_back(fullTreeHash(below));
    }
  }
  return {};
}

std::expected<void, std::string> LogStore::recover() {
  auto checkpoint = readWholeFile(directory_, kCheckpointFile);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (*checkpoint) {
    auto parsed = parseCheckpointFile(text(**checkpoint));
    if (!parsed) return std::unexpected(path_ + "/" + parsed.error());
    published_ = std::move(*parsed);
  }

  auto tailBytes = readWholeFile(directory_, kTailFile);
  if (!tailBytes) return std::unexpected(tailBytes.error());
  TailContents tail;
  if (*tailBytes) {
    tail = readTail(**tailBytes);
    const auto rest = std::span(**tailBytes).subspan(tail.wholeLength);
    // Zeros past the records are room filled ahead, not a torn write.
    if (!std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; }))
      recoveryNotes_.push_back(
          "cut back a torn tail: " + std::to_string(rest.size()) + " bytes after entry " +
          (tail.records.empty() ? std::string("none") : std::to_string(tail.records.back().index)));
  }

  // The bundles before the tail's first entry were durable when the tail was last rewritten; past
  // it, a bundle counts only when every one before it is there too (the tail holds them anyway).
  const auto bundleExists = [this](std::uint64_t index) {
    return fileExists(directory_,
                      tilePath(TileId{.level = TileId::kEntries, .index = index, .width = 256}));
  };
  std::uint64_t fullBundles = 0;
  if (!tail.records.empty()) {
    const std::uint64_t durableBundles = tail.records.front().index / kTileWidth;
    fullBundles = durableBundles;
    while (bundleExists(fullBundles)) ++fullBundles;
    // A crash may have come between naming those bundles (and their tiles) and syncing their
    // folders: the names are made durable before the tail below lets go of their entries.
    if (auto synced = syncFoldersOfBundles(durableBundles, fullBundles); !synced) return synced;
  } else {
    std::uint64_t present = 0, missing = 1;
    while (bundleExists(missing - 1)) {
      present = missing;
      missing *= 2;
    }
    while (missing - present > 1) {
      const std::uint64_t middle = present + (missing - present) / 2;
      (bundleExists(middle - 1) ? present : missing) = middle;
    }
    fullBundles = present;
  }
  if (auto loaded = loadRightEdge(fullBundles); !loaded) return loaded;
  treeSize_ = tailBase_ = fullBundles * kTileWidth;
  if (!tail.records.empty() && tail.records.front().index > treeSize_)
    return std::unexpected(path_ + ": the tail begins at entry " +
                           std::to_string(tail.records.front().index) + " but the bundles end at " +
                           std::to_string(treeSize_));
  for (const TailRecord& record : tail.records)
    if (record.index >= treeSize_) absorb(record.entry);
  // Tiles and bundles the tail filled, then a tail of the entries not in a bundle, torn bytes gone.
  if (auto written = writeOwed(); !written) return written;
  size_.store(treeSize_);
  liveBase_ = tailBase_;
  for (std::size_t i = 0; i < tailEntries_.size(); ++i)
    frameRecord(tailBase_ + i, tailEntries_[i].bytes());
  if (auto rewritten = rewriteTail(liveRecords_); !rewritten) return rewritten;

  if (published_) {
    if (published_->size > treeSize_)
      return std::unexpected(path_ + " holds " + std::to_string(treeSize_) +
                             " entries, but its checkpoint is of " +
                             std::to_string(published_->size));
    auto root = treeHash(tileHashes(directory_, published_->size), published_->size);
    if (!root) return std::unexpected(path_ + ": " + root.error());
    if (*root != published_->root)
      return std::unexpected(path_ + ": the tiles do not give the root of the checkpoint");
  }
  return {};
}

void LogStore::absorb(const EncodedEntry& entry) {
  Hash carry = leafHash(entry.bytes());
  tailEntries_.push_back(entry);
  ++treeSize_;
  for (std::size_t level = 0;; ++level) {
    if (edge_.size() == level) edge_.emplace_back();
    std::vector<Hash>& hashes = edge_[level];
    hashes.push_back(carry);
    if (hashes.size() < kTileWidth) break;
    const std::uint64_t index = (treeSize_ >> (level * kTileHeight)) / kTileWidth - 1;
    Owed tile{.path = tilePath(TileId{.level = static_cast<int>(level), .index = index}),
              .bytes = {},
              .bundle = false};
    for (const Hash& hash : hashes) tile.bytes.insert(tile.bytes.end(), hash.begin(), hash.end());
    unwritten_.push_back(std::move(tile));
    carry = fullTreeHash(hashes);
    hashes.clear();
  }
  if (treeSize_ % kTileWidth == 0) {
    Owed bundle{
        .path = tilePath(TileId{.level = TileId::kEntries, .index = treeSize_ / kTileWidth - 1}),
        .bytes = {},
        .bundle = true};
    for (std::size_t i = tailEntries_.size() - kTileWidth; i < tailEntries_.size(); ++i)
      appendToBundle(bundle.bytes, tailEntries_[i].bytes());
    unwritten_.push_back(std::move(bundle));
  }
}

std::expected<void, std::string> LogStore::syncFoldersOfBundles(std::uint64_t from,
                                                                std::uint64_t to) const {
  std::set<std::string> folders;
  for (std::uint64_t bundle = from; bundle < to; ++bundle) {
    folders.insert(
        parentOf(tilePath(TileId{.level = TileId::kEntries, .index = bundle, .width = 256})));
    // The bundle's level-0 tile, and each tile above that it completes.
    std::uint64_t index = bundle;
    for (int level = 0; level < 64; ++level) {
      folders.insert(parentOf(tilePath(TileId{.level = level, .index = index, .width = 256})));
      if ((index + 1) % kTileWidth != 0) break;
      index /= kTileWidth;
    }
  }
  for (const std::string& folder : folders)
    if (auto synced = syncFolder(directory_, folder); !synced) return synced;
  return {};
}

std::expected<void, std::string> LogStore::writeOwed() {
  if (unwritten_.empty()) return {};
  // Every file first, then each folder once: the names are durable together.
  std::set<std::string> folders;
  for (const Owed& next : unwritten_) {
    if (auto written = writeSynced(directory_, next.path, next.bytes); !written) return written;
    folders.insert(parentOf(next.path));
  }
  for (const std::string& folder : folders)
    if (auto synced = syncFolder(directory_, folder); !synced) return synced;
  for (const Owed& written : unwritten_) {
    if (!written.bundle) continue;
    tailEntries_.erase(tailEntries_.begin(),
                       tailEntries_.begin() + static_cast<std::ptrdiff_t>(kTileWidth));
    tailBase_ += kTileWidth;
  }
  unwritten_.clear();
  bundlesDurable_.store(tailBase_ / kTileWidth, std::memory_order_release);
  return {};
}

std::expected<void, std::string> LogStore::writeTiles() {
  {
    const std::lock_guard lock(handoffMutex_);
    arrived_.swap(handoff_);
  }
  for (const EncodedEntry& entry : arrived_) absorb(entry);
  arrived_.clear();
  return writeOwed();
}

void LogStore::frameRecord(std::uint64_t index, std::span<const std::uint8_t> entry) {
  if (index % kTileWidth == 0 && index != liveBase_)
    liveBundleStarts_.push_back(liveRecords_.size());
  appendTailRecord(liveRecords_, index, entry);
}

std::expected<void, std::string> LogStore::rewriteTail(std::span<const std::uint8_t> records) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(records.size() + kTailAhead);
  bytes.insert(bytes.end(), records.begin(), records.end());
  bytes.resize(records.size() + kTailAhead);
  if (auto written = writeSynced(directory_, kTailFile, bytes); !written) return written;
  // The new tail has taken the name: the old file's descriptor now writes where the folder no
  // longer shows, so it goes whether or not the name is durable yet.
  tailLength_ = records.size();
  tailAllocated_ = bytes.size();
  tailDirty_ = false;
  if (auto reopened = reopenTail(); !reopened) return reopened;
  if (auto synced = syncFolder(directory_, parentOf(kTailFile)); !synced) {
    // Appends wait for a repair, whose durable probe syncs this folder first.
    ::close(tail_);
    tail_ = -1;
    return synced;
  }
  return {};
}

std::expected<void, std::string> LogStore::reopenTail() {
  if (tail_ >= 0) ::close(tail_);
  tail_ = ::openat(directory_, std::string(kTailFile).c_str(), O_WRONLY | O_CLOEXEC);
  if (tail_ < 0) return std::unexpected(fileFailure("open", kTailFile, errno));
  return {};
}

void LogStore::compactTail() {
  const std::uint64_t durable = bundlesDurable_.load(std::memory_order_acquire) * kTileWidth;
  // A bundle durable is one appended: its end is the next bundle's start, or the buffer's end.
  while (liveBase_ < durable) {
    if (liveBundleStarts_.empty()) {
      liveFront_ = liveRecords_.size();
    } else {
      liveFront_ = liveBundleStarts_.front();
      liveBundleStarts_.pop_front();
    }
    liveBase_ += kTileWidth;
  }
  // The records let go leave the buffer once they are most of it, so moving the rest is rare.
  if (liveFront_ > 0 && liveFront_ * 2 >= liveRecords_.size()) {
    liveRecords_.erase(liveRecords_.begin(),
                       liveRecords_.begin() + static_cast<std::ptrdiff_t>(liveFront_));
    for (std::size_t& start : liveBundleStarts_) start -= liveFront_;
    liveFront_ = 0;
  }
  const std::size_t liveBytes = liveRecords_.size() - liveFront_;
  // A failed rewrite leaves the old tail as it was; it is tried again after a later append.
  if (tailLength_ >= kTailCompactionBytes && liveBytes * 2 < tailLength_) [[maybe_unused]]
    auto rewritten = rewriteTail(std::span(liveRecords_).subspan(liveFront_));
}

std::optional<std::string> LogStore::directoryGone() const {
  struct stat status = {};
  if (::fstat(directory_, &status) != 0 || status.st_nlink == 0)
    return "the directory " + path_ + " is gone";
  return std::nullopt;
}

std::expected<std::uint64_t, std::string> LogStore::append(std::span<const EncodedEntry> entries) {
  if (auto gone = directoryGone()) return std::unexpected(*gone);
  if (!appendsCaughtUp())
    if (auto repaired = repair(); !repaired) return std::unexpected(repaired.error());
  const std::uint64_t first = size_.load(std::memory_order_relaxed);
  // Framed at the end of the live records, where they stay once durable; taken back on failure.
  const std::size_t framedFrom = liveRecords_.size();
  const std::size_t startsBefore = liveBundleStarts_.size();
  for (std::size_t i = 0; i < entries.size(); ++i) frameRecord(first + i, entries[i].bytes());
  const auto unframe = [&] {
    liveRecords_.resize(framedFrom);
    liveBundleStarts_.resize(startsBefore);
  };
  const std::span<const std::uint8_t> bytes = std::span(liveRecords_).subspan(framedFrom);
  // The errno of a write that fails, 0 once every byte is written.
  const auto writeAt = [this](std::span<const std::uint8_t> data, std::uint64_t offset,
                              int flags) -> int {
    std::size_t written = 0;
    while (written < data.size()) {
      iovec piece{const_cast<std::uint8_t*>(data.data() + written), data.size() - written};
      const ssize_t n = ::pwritev2(tail_, &piece, 1, static_cast<off_t>(offset + written), flags);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : ENOSPC;
      written += static_cast<std::size_t>(n);
    }
    return 0;
  };
  const auto fail = [&](std::string_view step, int error) {
    tailDirty_ = true;
    unframe();
    return std::unexpected(fileFailure(step, kTailFile, error));
  };
  if (tailLength_ + bytes.size() > tailAllocated_) {
    const std::vector<std::uint8_t> zeros(std::max<std::size_t>(kTailAhead, bytes.size()));
    if (const int error = writeAt(zeros, tailAllocated_, 0)) return fail("write", error);
    tailAllocated_ += zeros.size();
  }
  const auto syncStart = std::chrono::steady_clock::now();
  // One call writes the records and syncs them where the kernel takes RWF_DSYNC (durable as
  // fdatasync makes them); else a write, then fdatasync.
  int error = dsyncWrites_ ? writeAt(bytes, tailLength_, RWF_DSYNC) : EOPNOTSUPP;
  if (error == EOPNOTSUPP) {
    dsyncWrites_ = false;
    error = writeAt(bytes, tailLength_, 0);
    if (error == 0 && ::fdatasync(tail_) != 0) return fail("sync", errno);
  }
  if (error != 0) return fail("write", error);
  lastSync_ = std::chrono::steady_clock::now() - syncStart;
  tailLength_ += bytes.size();
  size_.store(first + entries.size(), std::memory_order_release);
  {
    const std::lock_guard lock(handoffMutex_);
    handoff_.insert(handoff_.end(), entries.begin(), entries.end());
  }
  compactTail();
  return first;
}

std::expected<void, std::string> LogStore::repair() {
  if (auto gone = directoryGone()) return std::unexpected(*gone);
  if (tail_ < 0)
    if (auto reopened = reopenTail(); !reopened) return reopened;
  if (tailDirty_) {
    // Whatever a failed write left past the whole records goes, durably.
    if (::ftruncate(tail_, static_cast<off_t>(tailLength_)) != 0)
      return std::unexpected(fileFailure("cut back", kTailFile, errno));
    if (::fdatasync(tail_) != 0) return std::unexpected(fileFailure("sync", kTailFile, errno));
    tailAllocated_ = tailLength_;
    tailDirty_ = false;
  }
  // Room for at least a page: the next append's records fit.
  const std::vector<std::uint8_t> probe(kProbeSize);
  if (auto written = writeDurably(directory_, kProbeFile, probe); !written) return written;
  ::unlinkat(directory_, std::string(kProbeFile).c_str(), 0);
  return {};
}

std::expected<bool, std::string> LogStore::publish(std::string_view origin,
                                                   const NoteSigner& sign) {
  if (auto written = writeTiles(); !written) return std::unexpected(written.error());
  if (published_ && published_->size == treeSize_ && published_->origin == origin) return false;
  std::set<std::string> folders;
  for (const TileId& tile : partialTilesForSize(treeSize_)) {
    const std::string path = tilePath(tile);
    // One already there may be one whose folder sync failed, or was cut short by a crash: the
    // folder is synced again before a checkpoint names it.
    folders.insert(parentOf(path));
    if (fileExists(directory_, path)) continue;
    std::vector<std::uint8_t> bytes;
    if (tile.level == TileId::kEntries) {
      for (std::size_t i = tailEntries_.size() - tile.width; i < tailEntries_.size(); ++i)
        appendToBundle(bytes, tailEntries_[i].bytes());
    } else {
      const auto level = static_cast<std::size_t>(tile.level);
      if (level >= edge_.size() || edge_[level].size() != tile.width)
        return std::unexpected("the right edge does not hold " + path);
      for (const Hash& hash : edge_[level]) bytes.insert(bytes.end(), hash.begin(), hash.end());
    }
    if (auto written = writeSynced(directory_, path, bytes); !written)
      return std::unexpected(written.error());
  }
  for (const std::string& folder : folders)
    if (auto synced = syncFolder(directory_, folder); !synced)
      return std::unexpected(synced.error());
  // The right edge holds every hash the root needs.
  const HashSource edge = [this](int level,
                                 std::uint64_t index) -> std::expected<Hash, std::string> {
    if (level < 0 || static_cast<std::size_t>(level) >= edge_.size())
      return std::unexpected("the right edge has no level " + std::to_string(level));
    const std::uint64_t first = fullTileCount(treeSize_, level) * kTileWidth;
    const auto& hashes = edge_[static_cast<std::size_t>(level)];
    if (index < first || index - first >= hashes.size())
      return std::unexpected("the right edge has no hash " + std::to_string(index) + " at level " +
                             std::to_string(level));
    return hashes[index - first];
  };
  auto root = treeHash(edge, treeSize_);
  if (!root) return std::unexpected(root.error());
  const std::string body = checkpointText(origin, treeSize_, *root);
  const std::string note = signedNote(body, sign(body));
  if (auto written = writeDurably(directory_, kCheckpointFile, bytesOf(note)); !written)
    return std::unexpected(written.error());
  published_ = PublishedCheckpoint{
      .origin = std::string(origin), .size = treeSize_, .root = *root, .note = note};
  return true;
}

}  // namespace sigproxy::transparency
