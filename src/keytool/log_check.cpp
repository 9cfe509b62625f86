/*
 * Rebuilds a log's hash tree from its entries and compares what else the log publishes with it.
 * The current checkpoint is read and its signatures checked first, because its size decides how
 * many entries and tiles are looked at. Entries then arrive in batches: several threads check
 * their signatures, while the calling thread appends the leaves in index order. The finished tree
 * serves the root, tile and earlier-checkpoint comparisons in turn. A current checkpoint that
 * fails, or entries that cannot be read, end the run through `failure`; other findings are counted
 * and the run goes on.
 */
#include "keytool/log_check.hpp"

#include <algorithm>
#include <thread>

#include "http/header.hpp"
#include "keytool/log_tree.hpp"
#include "signing/recover_address.hpp"
#include "transparency/entry.hpp"
#include "transparency/proof_verify.hpp"
#include "transparency/tile_path.hpp"

namespace sigproxy::keytool {

namespace {

using transparency::Checkpoint;
using transparency::kTileWidth;
using transparency::StoredHashes;

constexpr std::size_t kMaxProblems = 20;
// A multiple of the tile width, so each batch starts on a tile boundary and only the last can end
// inside a tile. One batch of entries is in memory at a time.
constexpr std::uint64_t kEntriesAtOnce = 64 * kTileWidth;
constexpr std::size_t kMaxWorkers = 16;

// Past the limit the text is dropped without notice. Callers raise the matching bad count
// themselves, so the counts stay exact when the list is full.
void addProblem(LogCheckCounts& counts, std::string problem) {
  if (counts.problems.size() < kMaxProblems) counts.problems.push_back(std::move(problem));
}

// Whether entry `index` decodes and its signatures recover to the address; the problem if not.
std::optional<std::string> entryProblem(std::span<const std::uint8_t> bytes, std::uint64_t index,
                                        const CheckpointKeys& keys) {
  const std::string which = "entry " + std::to_string(index);
  auto entry = transparency::decodeEntry(bytes);
  if (!entry) return which + ": " + entry.error();
  // Without an address there is nothing to compare signers with, so decoding is the whole check.
  if (!keys.address) return std::nullopt;
  auto body = signing::recoverAddress("body signature", entry->bodySignature, entry->bodyHash);
  if (!body) return which + ": " + body.error();
  // Hex digits of an address may be written in either case, so the texts are compared without
  // regard to it.
  if (!http::equalsIgnoreCase(*body, keys.addressText))
    return which + ": the body signature recovers to " + *body;
  // The context is optional; an entry without one passes on its body signature alone.
  if (entry->context) {
    auto context = signing::recoverAddress("context signature", entry->context->signature,
                                           entry->context->digest);
    if (!context) return which + ": " + context.error();
    if (!http::equalsIgnoreCase(*context, keys.addressText))
      return which + ": the context signature recovers to " + *context;
  }
  return std::nullopt;
}

// The problem of each entry of a batch, entry `first` first. Recovering signers is nearly all of a
// monitor's work, so the batch is shared among the machine's cores.
std::vector<std::optional<std::string>> entryProblems(
    const std::vector<std::vector<std::uint8_t>>& entries, std::uint64_t first,
    const CheckpointKeys& keys) {
  // Sized before the threads start: each thread writes only its own elements and the vector never
  // grows, so no lock is needed.
  std::vector<std::optional<std::string>> problems(entries.size());
  // hardware_concurrency() may return 0 when the number is unknown; the clamp turns that into one
  // worker.
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    // `w` is copied because the loop goes on changing it. The workers interleave: with 4 of them,
    // worker 1 takes entries 1, 5, 9 and so on.
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < entries.size(); i += workers)
        problems[i] = entryProblem(entries[i], first + i, keys);
    });
  }
  // The threads hold references to this function's locals, so all must end before it returns.
  for (std::thread& thread : threads) thread.join();
  return problems;
}

// Every tile and bundle the log publishes for `size`: the full ones of each level, then the
// partial ones of that size.
std::vector<transparency::TileId> publishedTiles(std::uint64_t size) {
  std::vector<transparency::TileId> tiles;
  // A small log may have no full tile at level 0 or below, so only an empty level above 0 ends the
  // loop.
  for (int level = transparency::TileId::kEntries;; ++level) {
    const std::uint64_t full = transparency::fullTileCount(size, level);
    if (full == 0 && level > 0) break;
    for (std::uint64_t n = 0; n < full; ++n) tiles.push_back({.level = level, .index = n});
  }
  for (const auto& tile : transparency::partialTilesForSize(size)) tiles.push_back(tile);
  return tiles;
}

// The bytes tile `tile` of the rebuilt tree holds.
std::string rebuiltTile(const StoredHashes& tree, const transparency::TileId& tile) {
  // Tile 2 starts at hash 2 * kTileWidth of its level; a partial tile stops after `width` hashes.
  const std::vector<transparency::Hash>& hashes = tree.level(tile.level);
  std::string data;
  for (std::uint64_t i = tile.index * kTileWidth; i < tile.index * kTileWidth + tile.width; ++i)
    data.append(reinterpret_cast<const char*>(hashes[i].data()), 32);
  return data;
}

}  // namespace

LogCheckCounts checkLog(const LogSource& log, const CheckpointKeys& keys,
                        const std::vector<std::pair<std::string, std::string>>& earlier) {
  LogCheckCounts counts;
  auto note = readCheckpointNote(log);
  if (!note) {
    counts.failure = "checkpoint: " + note.error();
    return counts;
  }
  auto current = trustedCheckpoint(*note, keys);
  if (!current) {
    counts.failure = current.error();
    return counts;
  }

  StoredHashes tree;
  for (std::uint64_t begin = 0; begin < current->size; begin += kEntriesAtOnce) {
    const std::uint64_t end = std::min(current->size, begin + kEntriesAtOnce);
    auto entries = readEntries(log, begin, end, current->size);
    if (!entries) {
      // A tree with a gap could not be compared with anything, so the counts gathered so far are
      // returned with the failure.
      counts.failure = "entries: " + entries.error();
      return counts;
    }
    const std::vector<std::optional<std::string>> problems = entryProblems(*entries, begin, keys);
    for (std::uint64_t i = begin; i < end; ++i) {
      ++counts.entries;
      if (const auto& problem = problems[i - begin]) {
        ++counts.badEntries;
        addProblem(counts, *problem);
      }
      // Entries with problems are appended too: the leaf hash covers the raw bytes, so a bad
      // signature neither shifts later leaves nor spoils the root.
      tree.appendLeaf(transparency::leafHash((*entries)[i - begin]));
    }
  }

  auto root = transparency::treeHash(tree.source(), current->size);
  ++counts.checkpoints;
  if (!root || *root != current->root) {
    ++counts.badCheckpoints;
    addProblem(counts, "checkpoint of " + std::to_string(current->size) +
                           ": its root is not the root of the entries' tree");
  }

  for (const transparency::TileId& tile : publishedTiles(current->size)) {
    if (tile.level == transparency::TileId::kEntries) continue;  // the entries were read above
    ++counts.tiles;
    auto data = readTile(log, tile.level, tile.index, current->size);
    // A tile that cannot be read counts as bad and does not stop the run, since the rebuilt tree
    // does not depend on it.
    if (!data || *data != rebuiltTile(tree, tile)) {
      ++counts.badTiles;
      addProblem(counts, transparency::tilePath(tile) + ": " +
                             (data ? "not the tile of the entries' tree" : data.error()));
    }
  }

  // Earlier checkpoints, smallest first: each one's root must be the rebuilt tree's at its size,
  // and a consistency proof must join it to the one before and to the current one.
  std::vector<std::pair<std::string, Checkpoint>> given;
  for (const auto& [name, text] : earlier) {
    ++counts.checkpoints;
    auto checkpoint = trustedCheckpoint(text, keys);
    if (!checkpoint) {
      ++counts.badCheckpoints;
      addProblem(counts, name + ": " + checkpoint.error());
      continue;
    }
    // The rebuilt tree has no leaves beyond the current size, so a larger checkpoint cannot be
    // compared. One of equal size goes on to the proofs.
    if (checkpoint->origin != current->origin || checkpoint->size > current->size) {
      ++counts.badCheckpoints;
      addProblem(counts, name + ": of size " + std::to_string(checkpoint->size) + " and origin " +
                             checkpoint->origin + ", not a checkpoint before the current one");
      continue;
    }
    // Only checkpoints that passed the tests above get here, so a rejected one is never the
    // predecessor of another.
    given.emplace_back(name, *checkpoint);
  }
  std::sort(given.begin(), given.end(),
            [](const auto& a, const auto& b) { return a.second.size < b.second.size; });
  // The proof comes from the rebuilt tree, not from the log, and is verified against the roots the
  // two checkpoints state.
  const auto consistent = [&](const Checkpoint& older,
                              const Checkpoint& newer) -> std::expected<void, std::string> {
    auto proof = transparency::consistencyProof(tree.source(), older.size, newer.size);
    if (!proof) return std::unexpected(proof.error());
    return transparency::verifyConsistency(older.size, newer.size, older.root, newer.root, *proof);
  };
  // With sizes 100 and 250 given and a current size of 400, this checks 100 to 400, then 250 to
  // 400 and 100 to 250. The second check runs only if the first passed, so a checkpoint is counted
  // bad once at most.
  for (std::size_t i = 0; i < given.size(); ++i) {
    const auto& [name, checkpoint] = given[i];
    std::expected<void, std::string> checked = consistent(checkpoint, *current);
    if (checked && i > 0) checked = consistent(given[i - 1].second, checkpoint);
    if (!checked) {
      ++counts.badCheckpoints;
      addProblem(counts, name + ": " + checked.error());
    }
  }
  return counts;
}

}  // namespace sigproxy::keytool
