#include "keytool/log_tree.hpp"

#include <map>
#include <memory>
#include <span>

#include "transparency/bundle.hpp"
#include "transparency/tile_path.hpp"

namespace sigproxy::keytool {

namespace {

using transparency::Hash;
using transparency::kTileHeight;
using transparency::kTileWidth;
using transparency::TileId;

// How many stored hashes (or, for bundles, entries) level `level` has in a tree of `size`.
std::uint64_t countAtLevel(std::uint64_t size, int level) {
  if (level <= 0) return size;
  const int shift = kTileHeight * level;
  return shift >= 64 ? 0 : size >> shift;
}

// The tile of `level` holding item `index`, as wide as the tree of `size` makes it.
TileId tileOf(int level, std::uint64_t tileIndex, std::uint64_t size) {
  const std::uint64_t count = countAtLevel(size, level);
  TileId tile{.level = level, .index = tileIndex, .width = static_cast<unsigned>(kTileWidth)};
  if ((tileIndex + 1) * kTileWidth > count)
    tile.width = static_cast<unsigned>(count - tileIndex * kTileWidth);
  return tile;
}

}  // namespace

std::expected<std::string, std::string> readCheckpointNote(const LogSource& log) {
  auto note = log.read("checkpoint");
  if (!note) return std::unexpected(note.error());
  if (!*note) return std::unexpected(log.name("checkpoint") + " is not there");
  return std::move(**note);
}

std::expected<std::string, std::string> readTile(const LogSource& log, int level,
                                                 std::uint64_t index, std::uint64_t size) {
  TileId tile = tileOf(level, index, size);
  if (index * kTileWidth >= countAtLevel(size, level) || tile.width == 0)
    return std::unexpected(transparency::tilePath(tile) + " is past a tree of " +
                           std::to_string(size));
  const std::string path = transparency::tilePath(tile);
  auto data = log.read(path);
  if (data && !*data && !tile.full()) {
    TileId full = tile;
    full.width = static_cast<unsigned>(kTileWidth);
    data = log.read(transparency::tilePath(full));
    if (data && *data && level != TileId::kEntries && (*data)->size() == kTileWidth * 32)
      (*data)->resize(tile.width * 32);
  }
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::unexpected(log.name(path) + " is not there");
  if (level != TileId::kEntries && (*data)->size() != tile.width * 32)
    return std::unexpected(log.name(path) + " holds " + std::to_string((*data)->size()) +
                           " bytes, not " + std::to_string(tile.width * 32));
  return std::move(**data);
}

transparency::HashSource tileHashSource(const LogSource& log, std::uint64_t size) {
  auto tiles = std::make_shared<std::map<std::pair<int, std::uint64_t>, std::string>>();
  return [&log, size, tiles](int level, std::uint64_t index) -> std::expected<Hash, std::string> {
    const std::uint64_t tileIndex = index / kTileWidth;
    auto found = tiles->find({level, tileIndex});
    if (found == tiles->end()) {
      auto data = readTile(log, level, tileIndex, size);
      if (!data) return std::unexpected(data.error());
      found = tiles->emplace(std::pair{level, tileIndex}, std::move(*data)).first;
    }
    const std::size_t at = (index % kTileWidth) * 32;
    if (at + 32 > found->second.size())
      return std::unexpected("no stored hash " + std::to_string(index) + " at level " +
                             std::to_string(level) + " in a tree of " + std::to_string(size));
    Hash hash;
    std::copy_n(found->second.begin() + static_cast<std::ptrdiff_t>(at), 32, hash.begin());
    return hash;
  };
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> readEntries(const LogSource& log,
                                                                               std::uint64_t begin,
                                                                               std::uint64_t end,
                                                                               std::uint64_t size) {
  std::vector<std::vector<std::uint8_t>> entries;
  for (std::uint64_t bundle = begin / kTileWidth; bundle * kTileWidth < end; ++bundle) {
    auto data = readTile(log, TileId::kEntries, bundle, size);
    if (!data) return std::unexpected(data.error());
    const TileId tile = tileOf(TileId::kEntries, bundle, size);
    auto decoded = transparency::decodeBundle(
        std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
    if (!decoded)
      return std::unexpected(log.name(transparency::tilePath(tile)) + ": " + decoded.error());
    // A full bundle read for a partial one holds more entries than the tree of `size` has.
    if (decoded->size() < tile.width ||
        (decoded->size() != tile.width && decoded->size() != kTileWidth))
      return std::unexpected(log.name(transparency::tilePath(tile)) + " holds " +
                             std::to_string(decoded->size()) + " entries, not " +
                             std::to_string(tile.width));
    const std::uint64_t first = bundle * kTileWidth;
    for (std::uint64_t i = std::max(begin, first); i < std::min(end, first + tile.width); ++i)
      entries.push_back(std::move((*decoded)[i - first]));
  }
  return entries;
}

}  // namespace sigproxy::keytool
