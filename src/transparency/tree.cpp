/*
 * Computes Merkle tree roots, inclusion proofs and consistency proofs from a source that gives
 * stored hashes by level and index. Only every kTileHeight-th height of the tree is stored, so the
 * heights between are rebuilt from the stored level below. Both proof walks recurse towards their
 * target and take the other half of each split from rangeHash, passing the first failure back
 * through a shared string. StoredHashes is such a source in memory, filled leaf by leaf.
 */
#include "transparency/tree.hpp"

#include <bit>

namespace sigproxy::transparency {

namespace {

// The largest power of two below n (n >= 2).
std::uint64_t splitPoint(std::uint64_t n) {
  // The n - 1 matters for powers of two: 8 splits at 4, where bit_floor(8) would leave the right
  // half empty.
  return std::bit_floor(n - 1);
}

// The hash of the full subtree of height `height` whose leaves start at index << height.
std::expected<Hash, std::string> fullSubtreeHash(const HashSource& source, int height,
                                                 std::uint64_t index) {
  // With tiles of height 8, the subtree of height 10 and index 3 is built from the four stored
  // hashes 12 to 15 of level 1.
  const int level = height / kTileHeight;
  const int below = height % kTileHeight;
  std::vector<Hash> hashes;
  hashes.reserve(std::size_t{1} << below);
  const std::uint64_t first = index << below;
  for (std::uint64_t i = 0; i < (std::uint64_t{1} << below); ++i) {
    auto hash = source(level, first + i);
    if (!hash) return std::unexpected(std::move(hash.error()));
    hashes.push_back(*hash);
  }
  return fullTreeHash(hashes);
}

void inclusionPath(const HashSource& source, std::uint64_t index, std::uint64_t begin,
                   std::uint64_t end, std::vector<Hash>& path, std::string& failure) {
  if (end - begin <= 1 || !failure.empty()) return;
  const std::uint64_t middle = begin + splitPoint(end - begin);
  std::expected<Hash, std::string> sibling;
  if (index < middle) {
    // The recursion comes before the push, so the path starts with the leaf's sibling, the order
    // verifyInclusion consumes. Index 2 of 5 leaves gives the hashes of [3,4), [0,2) and [4,5).
    inclusionPath(source, index, begin, middle, path, failure);
    sibling = rangeHash(source, middle, end);
  } else {
    inclusionPath(source, index, middle, end, path, failure);
    sibling = rangeHash(source, begin, middle);
  }
  if (!failure.empty()) return;
  if (!sibling) {
    failure = sibling.error();
    return;
  }
  path.push_back(*sibling);
}

// SUBPROOF(m, D[begin:end], whole) of RFC 6962 section 2.1.2.
void consistencyPath(const HashSource& source, std::uint64_t m, std::uint64_t begin,
                     std::uint64_t end, bool whole, std::vector<Hash>& path, std::string& failure) {
  if (!failure.empty()) return;
  const std::uint64_t n = end - begin;
  if (m == n) {
    // `whole` holds while the range still starts at leaf 0 as the old tree does. Its hash is then
    // the old root, which the verifier already has and takes as its seed.
    if (whole) return;
    auto hash = rangeHash(source, begin, end);
    if (!hash) {
      failure = hash.error();
      return;
    }
    path.push_back(*hash);
    return;
  }
  const std::uint64_t k = splitPoint(n);
  std::expected<Hash, std::string> other;
  // From 3 to 7 leaves, the path is the hashes of [2,3), [3,4), [0,2) and [4,7).
  if (m <= k) {
    consistencyPath(source, m, begin, begin + k, whole, path, failure);
    other = rangeHash(source, begin + k, end);
  } else {
    // The left half is complete in both trees, so its hash serves both roots; the rest is no
    // longer the whole old tree.
    consistencyPath(source, m - k, begin + k, end, false, path, failure);
    other = rangeHash(source, begin, begin + k);
  }
  if (!failure.empty()) return;
  if (!other) {
    failure = other.error();
    return;
  }
  path.push_back(*other);
}

}  // namespace

// The number of hashes must be a power of two or zero, since halving an odd level would drop its
// last hash.
Hash fullTreeHash(std::span<const Hash> hashes) {
  std::vector<Hash> level(hashes.begin(), hashes.end());
  while (level.size() > 1) {
    // Works in place: slot i is written only once the pair at 2i and 2i + 1 has been read.
    for (std::size_t i = 0; i < level.size() / 2; ++i)
      level[i] = nodeHash(level[2 * i], level[2 * i + 1]);
    level.resize(level.size() / 2);
  }
  return level.empty() ? emptyTreeHash() : level[0];
}

// The range must not be empty. It is cut until each part is a full aligned subtree: [0,7) becomes
// [0,4), [4,6) and [6,7).
std::expected<Hash, std::string> rangeHash(const HashSource& source, std::uint64_t begin,
                                           std::uint64_t end) {
  const std::uint64_t n = end - begin;
  // Alignment counts as well as size: [2,6) has four leaves but is no subtree.
  if (std::has_single_bit(n) && begin % n == 0)
    return fullSubtreeHash(source, std::countr_zero(n), begin / n);
  const std::uint64_t middle = begin + splitPoint(n);
  auto left = rangeHash(source, begin, middle);
  if (!left) return left;
  auto right = rangeHash(source, middle, end);
  if (!right) return right;
  return nodeHash(*left, *right);
}

std::expected<Hash, std::string> treeHash(const HashSource& source, std::uint64_t size) {
  // rangeHash cannot take an empty range, so the empty tree is answered here.
  if (size == 0) return emptyTreeHash();
  return rangeHash(source, 0, size);
}

std::expected<std::vector<Hash>, std::string> inclusionProof(const HashSource& source,
                                                             std::uint64_t index,
                                                             std::uint64_t size) {
  if (index >= size)
    return std::unexpected("index " + std::to_string(index) + " is not in a tree of " +
                           std::to_string(size));
  std::vector<Hash> path;
  std::string failure;
  inclusionPath(source, index, 0, size, path, failure);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return path;
}

std::expected<std::vector<Hash>, std::string> consistencyProof(const HashSource& source,
                                                               std::uint64_t oldSize,
                                                               std::uint64_t newSize) {
  if (oldSize > newSize)
    return std::unexpected("a tree of " + std::to_string(oldSize) + " is not part of one of " +
                           std::to_string(newSize));
  std::vector<Hash> path;
  // No hashes are needed here; comparing the roots of equal sizes is left to the verifier.
  if (oldSize == 0 || oldSize == newSize) return path;
  std::string failure;
  consistencyPath(source, oldSize, 0, newSize, true, path, failure);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return path;
}

// Each hash that completes a tile adds one hash to the level above, and the loop carries on there.
// With tiles of 256, leaf number 256 adds the first hash of level 1 and leaf number 65536 also the
// first of level 2.
void StoredHashes::appendLeaf(const Hash& leaf) {
  Hash hash = leaf;
  for (std::size_t level = 0;; ++level) {
    if (levels_.size() == level) levels_.emplace_back();
    std::vector<Hash>& hashes = levels_[level];
    hashes.push_back(hash);
    if (hashes.size() % kTileWidth != 0) return;
    hash = fullTreeHash(std::span(hashes).last(kTileWidth));
  }
}

const std::vector<Hash>& StoredHashes::level(int level) const {
  // Static, so the reference returned for a level not reached yet stays valid.
  static const std::vector<Hash> kNone;
  return level < levelCount() ? levels_[static_cast<std::size_t>(level)] : kNone;
}

HashSource StoredHashes::source() const {
  // Captures `this`, so the object must outlive the source and stay in place; leaves appended
  // later are seen through it.
  return [this](int level, std::uint64_t index) -> std::expected<Hash, std::string> {
    const std::vector<Hash>& hashes = this->level(level);
    if (index >= hashes.size())
      return std::unexpected("no stored hash " + std::to_string(index) + " at level " +
                             std::to_string(level));
    return hashes[index];
  };
}

}  // namespace sigproxy::transparency
