#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "keytool/log_source.hpp"
#include "transparency/tree.hpp"

namespace sigproxy::keytool {

// The signed checkpoint note the log publishes now.
std::expected<std::string, std::string> readCheckpointNote(const LogSource& log);

// The stored hashes of the tree of `size` leaves, read from the log's tiles: full tiles, and the
// partial tiles of that size, or the full tile in place of a partial one that is gone (its first
// hashes are the same). Tiles read are kept for the next hash.
transparency::HashSource tileHashSource(const LogSource& log, std::uint64_t size);

// The data of one tile or bundle as the tree of `size` publishes it, with the full one read in
// place of a partial one that is gone, cut to the partial width for tiles.
std::expected<std::string, std::string> readTile(const LogSource& log, int level,
                                                 std::uint64_t index, std::uint64_t size);

// Entries [begin, end) of the tree of `size` leaves (end <= size), from the entry bundles.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> readEntries(const LogSource& log,
                                                                               std::uint64_t begin,
                                                                               std::uint64_t end,
                                                                               std::uint64_t size);

}  // namespace sigproxy::keytool
