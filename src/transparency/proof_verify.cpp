#include "transparency/proof_verify.hpp"

namespace sigproxy::transparency {

namespace {

std::string count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " hash" : " hashes");
}

}  // namespace

// The walk up the tree of RFC 9162 2.1.3.2: `position` and `last` are the leaf's and the tree's
// last leaf's indices at the current level; a proof hash goes on the left where the path is a
// right child or the level's last node, whose lone subtrees are skipped.
std::expected<void, std::string> verifyInclusion(std::uint64_t index, std::uint64_t size,
                                                 const Hash& leaf, std::span<const Hash> proof,
                                                 const Hash& root) {
  if (index >= size)
    return std::unexpected("inclusion proof: index " + std::to_string(index) +
                           " is not in a tree of " + std::to_string(size));
  std::uint64_t position = index;
  std::uint64_t last = size - 1;
  Hash hash = leaf;
  for (const Hash& sibling : proof) {
    if (last == 0)
      return std::unexpected("inclusion proof: " + count(proof.size()) + ", too many for index " +
                             std::to_string(index) + " of " + std::to_string(size));
    if ((position & 1) != 0 || position == last) {
      hash = nodeHash(sibling, hash);
      while ((position & 1) == 0 && position != 0) {
        position >>= 1;
        last >>= 1;
      }
    } else {
      hash = nodeHash(hash, sibling);
    }
    position >>= 1;
    last >>= 1;
  }
  if (last != 0)
    return std::unexpected("inclusion proof: " + count(proof.size()) + ", too few for index " +
                           std::to_string(index) + " of " + std::to_string(size));
  if (hash != root)
    return std::unexpected("inclusion proof: leads to another root than the checkpoint's");
  return {};
}

// RFC 9162 2.1.4.2: the proof rebuilds both roots at once from the old tree's rightmost full
// subtree; the old root is that subtree itself when the old size is a power of two.
std::expected<void, std::string> verifyConsistency(std::uint64_t oldSize, std::uint64_t newSize,
                                                   const Hash& oldRoot, const Hash& newRoot,
                                                   std::span<const Hash> proof) {
  if (oldSize > newSize)
    return std::unexpected("consistency proof: the old size " + std::to_string(oldSize) +
                           " is past the new size " + std::to_string(newSize));
  if (oldSize == newSize || oldSize == 0) {
    if (!proof.empty())
      return std::unexpected("consistency proof: " + count(proof.size()) + " where none is needed");
    if (oldSize == newSize && oldRoot != newRoot)
      return std::unexpected("consistency proof: two roots for the same size " +
                             std::to_string(oldSize));
    return {};
  }
  if (proof.empty()) return std::unexpected("consistency proof: empty");

  const bool oldIsPowerOfTwo = (oldSize & (oldSize - 1)) == 0;
  std::size_t next = 0;
  const Hash& seed = oldIsPowerOfTwo ? oldRoot : proof[next++];
  std::uint64_t position = oldSize - 1;
  std::uint64_t last = newSize - 1;
  while ((position & 1) != 0) {
    position >>= 1;
    last >>= 1;
  }
  Hash oldHash = seed;
  Hash newHash = seed;
  for (; next < proof.size(); ++next) {
    const Hash& sibling = proof[next];
    if (last == 0)
      return std::unexpected("consistency proof: " + count(proof.size()) + ", too many for " +
                             std::to_string(oldSize) + " to " + std::to_string(newSize));
    if ((position & 1) != 0 || position == last) {
      oldHash = nodeHash(sibling, oldHash);
      newHash = nodeHash(sibling, newHash);
      while ((position & 1) == 0 && position != 0) {
        position >>= 1;
        last >>= 1;
      }
    } else {
      newHash = nodeHash(newHash, sibling);
    }
    position >>= 1;
    last >>= 1;
  }
  if (last != 0)
    return std::unexpected("consistency proof: " + count(proof.size()) + ", too few for " +
                           std::to_string(oldSize) + " to " + std::to_string(newSize));
  if (oldHash != oldRoot)
    return std::unexpected("consistency proof: does not lead to the old root");
  if (newHash != newRoot)
    return std::unexpected("consistency proof: does not lead to the new root");
  return {};
}

}  // namespace sigproxy::transparency
