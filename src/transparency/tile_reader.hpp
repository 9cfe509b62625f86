#pragma once

#include <cstdint>

#include "transparency/tree.hpp"

namespace sigproxy::transparency {

// The stored hashes of the tree of `size` leaves as the tiles in the log's directory hold them:
// full tiles, and the partial tiles written for that size (a published checkpoint's). Reads go
// through the open directory `directory`; the tile read last is kept for the next hash.
HashSource tileHashes(int directory, std::uint64_t size);

}  // namespace sigproxy::transparency
