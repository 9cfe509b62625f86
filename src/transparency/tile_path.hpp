#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sigproxy::transparency {

// One tile or entry bundle. `level` -1 names the entry bundles (tile/entries/...). `width` 256
// is a full tile; 1..255 a partial one, whose path ends in .p/<width>.
struct TileId {
  static constexpr int kEntries = -1;
  int level = 0;
  std::uint64_t index = 0;
  unsigned width = 256;
  bool full() const { return width == 256; }
  friend bool operator==(const TileId&, const TileId&) = default;
};

// "x001/x234/067" for 1234067: three-digit groups, every one but the last after an x.
std::string tileIndexPath(std::uint64_t index);
// "tile/0/x001/x234/067.p/12", "tile/entries/005".
std::string tilePath(const TileId& tile);

// A path relative to the log's directory that is one of the log's files: "checkpoint", or a
// tile or bundle path exactly as tilePath writes it (nothing else: no "..", no leading zeros
// beyond the groups', no empty parts).
struct LogPath {
  bool checkpoint = false;
  TileId tile;
};
std::optional<LogPath> parseLogPath(std::string_view path);

// The tiles of every level a tree of `size` leaves has, with the partial tile at the end of each
// level (none where the level ends on a full tile), entry bundles first. A full tile appears at
// its level once; the order is level by level, index by index.
std::vector<TileId> partialTilesForSize(std::uint64_t size);

// The number of full tiles at `level` (bundles: kEntries) in a tree of `size` leaves.
std::uint64_t fullTileCount(std::uint64_t size, int level);

}  // namespace sigproxy::transparency
