#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "transparency/hash.hpp"

namespace sigproxy::transparency {

// Checks that `leaf` is leaf `index` of the tree of `size` leaves whose root is `root`, given its
// inclusion proof (leaf's sibling first). The text says which step failed ("inclusion proof: ...").
std::expected<void, std::string> verifyInclusion(std::uint64_t index, std::uint64_t size,
                                                 const Hash& leaf, std::span<const Hash> proof,
                                                 const Hash& root);

// Checks that the tree of `oldSize` leaves with root `oldRoot` is the first `oldSize` leaves of
// the tree of `newSize` with root `newRoot`, given the consistency proof between them. Equal
// sizes need equal roots and no proof; every tree extends the empty one.
std::expected<void, std::string> verifyConsistency(std::uint64_t oldSize, std::uint64_t newSize,
                                                   const Hash& oldRoot, const Hash& newRoot,
                                                   std::span<const Hash> proof);

}  // namespace sigproxy::transparency
