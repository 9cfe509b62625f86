#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "transparency/hash.hpp"

namespace sigproxy::transparency {

// Tiles are 8 levels of the tree high: a tile holds up to 256 hashes.
inline constexpr int kTileHeight = 8;
inline constexpr std::uint64_t kTileWidth = 256;

// The stored hash `index` of tile level `level`: at level 0 the leaf hash of entry `index`, at a
// higher level the hash of the full subtree of 256^level leaves that starts at leaf
// index * 256^level. Tiles on disk, or a tree's right edge in memory, answer it.
using HashSource = std::function<std::expected<Hash, std::string>(int level, std::uint64_t index)>;

// The hash of a full binary tree over `hashes`, whose count is a power of two.
Hash fullTreeHash(std::span<const Hash> hashes);

// The RFC 6962 tree hash of the leaves [begin, end), begin < end, taken from stored hashes.
std::expected<Hash, std::string> rangeHash(const HashSource& source, std::uint64_t begin,
                                           std::uint64_t end);

// The root of the first `size` leaves (the empty-tree hash for none).
std::expected<Hash, std::string> treeHash(const HashSource& source, std::uint64_t size);

// The inclusion proof of leaf `index` in the tree of `size` leaves, leaf's sibling first
// (index < size).
std::expected<std::vector<Hash>, std::string> inclusionProof(const HashSource& source,
                                                             std::uint64_t index,
                                                             std::uint64_t size);

// The consistency proof from the tree of `oldSize` leaves to that of `newSize`
// (oldSize <= newSize; empty when either is 0 or they are equal).
std::expected<std::vector<Hash>, std::string> consistencyProof(const HashSource& source,
                                                               std::uint64_t oldSize,
                                                               std::uint64_t newSize);

// Every stored hash of a tree kept in memory: the hashes of each level, full tiles and the
// partial one at the end. Used where the whole tree is small or is being rebuilt.
class StoredHashes {
 public:
  void appendLeaf(const Hash& leaf);
  std::uint64_t size() const { return levels_.empty() ? 0 : levels_[0].size(); }
  const std::vector<Hash>& level(int level) const;
  int levelCount() const { return static_cast<int>(levels_.size()); }
  HashSource source() const;

 private:
  std::vector<std::vector<Hash>> levels_;
};

}  // namespace sigproxy::transparency
