/*
 * Translates between tiles and their paths, and works out which tiles a tree of a given size has.
 * Parsing takes a path apart, then writes the resulting tile back with tilePath and compares, so
 * both directions must change together. The size functions share leavesPerHash, which treats entry
 * bundles as level 0 because a bundle holds one entry per leaf hash.
 */
#include "transparency/tile_path.hpp"

#include <charconv>

#include "transparency/tree.hpp"

namespace sigproxy::transparency {

namespace {

constexpr int kMaxLevel = 63;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Leaves a tile of `level` covers per stored hash: 256^level (bundles as level 0).
std::uint64_t leavesPerHash(int level) {
  const int l = level < 0 ? 0 : level;
  // 0 stands for a count past 64 bits, where the shift would be undefined: level 7 gives 2^56,
  // level 8 gives 0. Callers must test for it before dividing.
  return l * kTileHeight >= 64 ? 0 : std::uint64_t{1} << (l * kTileHeight);
}

}  // namespace

std::string tileIndexPath(std::uint64_t index) {
  std::string digits = std::to_string(index);
  while (digits.size() % 3 != 0) digits.insert(digits.begin(), '0');
  std::string path;
  // A group is followed by a slash, and marked with an x, only while more digits remain: 1000 is
  // padded to "001000" and becomes "x001/000".
  for (std::size_t at = 0; at < digits.size(); at += 3) {
    if (at + 3 < digits.size()) path += 'x';
    path.append(digits, at, 3);
    if (at + 3 < digits.size()) path += '/';
  }
  return path;
}

std::string tilePath(const TileId& tile) {
  std::string path = "tile/";
  path += tile.level == TileId::kEntries ? std::string("entries") : std::to_string(tile.level);
  path += '/';
  path += tileIndexPath(tile.index);
  if (!tile.full()) path += ".p/" + std::to_string(tile.width);
  return path;
}

std::optional<LogPath> parseLogPath(std::string_view path) {
  if (path == "checkpoint") return LogPath{.checkpoint = true, .tile = {}};
  if (!path.starts_with("tile/")) return std::nullopt;
  std::string_view rest = path.substr(5);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view levelText = rest.substr(0, slash);
  TileId tile;
  if (levelText == "entries") {
    tile.level = TileId::kEntries;
  } else {
    const auto level = decimal(levelText);
    if (!level || *level > kMaxLevel) return std::nullopt;
    tile.level = static_cast<int>(*level);
  }
  rest = rest.substr(slash + 1);
  std::string_view indexText = rest;
  if (const std::size_t partial = rest.find(".p/"); partial != std::string_view::npos) {
    indexText = rest.substr(0, partial);
    const auto width = decimal(rest.substr(partial + 3));
    // Width 256 is refused because a full tile is written without the suffix.
    if (!width || *width < 1 || *width > 255) return std::nullopt;
    tile.width = static_cast<unsigned>(*width);
  }
  std::uint64_t index = 0;
  std::string_view groups = indexText;
  for (;;) {
    // The missing x marks the last group, which must then be all that is left.
    const bool last = !groups.starts_with('x');
    const std::string_view group = last ? groups.substr(0, 3) : groups.substr(1, 3);
    const auto value = decimal(group);
    if (group.size() != 3 || !value) return std::nullopt;
    // Keeps index * 1000 + value within 64 bits, so a long path cannot wrap round to a small
    // index.
    if (index > (UINT64_MAX - *value) / 1000) return std::nullopt;
    index = index * 1000 + *value;
    if (last) {
      if (groups.size() != 3) return std::nullopt;
      break;
    }
    // A group before the last takes five characters: x, three digits and a slash.
    if (groups.size() < 5 || groups[4] != '/') return std::nullopt;
    groups = groups.substr(5);
  }
  tile.index = index;
  // Only the spelling tilePath gives: "x000/005" and "5" name no file.
  if (tilePath(tile) != path) return std::nullopt;
  return LogPath{.checkpoint = false, .tile = tile};
}

// For 70000 leaves, level 0 has 70000 / 256 = 273 full tiles and level 1, with 273 hashes, has
// one.
std::uint64_t fullTileCount(std::uint64_t size, int level) {
  const std::uint64_t perHash = leavesPerHash(level);
  if (perHash == 0) return 0;
  return size / perHash / kTileWidth;
}

// Gives partial tiles only. For 70000 leaves, the bundles and level 0 end in tile 273 of width
// 112, level 1 in tile 1 of width 17 and level 2 in tile 0 of width 1.
std::vector<TileId> partialTilesForSize(std::uint64_t size) {
  std::vector<TileId> tiles;
  for (int level = TileId::kEntries; level <= kMaxLevel; ++level) {
    const std::uint64_t perHash = leavesPerHash(level);
    // A level without a whole hash has none above it either.
    if (perHash == 0 || size / perHash == 0) break;
    const std::uint64_t hashes = size / perHash;
    const auto width = static_cast<unsigned>(hashes % kTileWidth);
    if (width != 0)
      tiles.push_back(TileId{.level = level, .index = hashes / kTileWidth, .width = width});
  }
  return tiles;
}

}  // namespace sigproxy::transparency
