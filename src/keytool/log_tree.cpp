#include "keytool/log_tree.hpp"

#include <span>

#include "transparency/bundle.hpp"
#include "transparency/tile_path.hpp"
#include "transparency/tile_reader.hpp"

namespace sigproxy::keytool {

namespace {

using transparency::kTileHeight;
using transparency::kTileWidth;
using transparency::TileId;

constexpr std::size_t kFullTileBytes = kTileWidth * sizeof(transparency::Hash);

// How many stored hashes (or, for bundles, entries) level `level` has in a tree of `size`.
std::uint64_t countAtLevel(std::uint64_t size, int level) {
  if (level <= 0) return size;
  const int shift = kTileHeight * level;
  return shift >= 64 ? 0 : size >> shift;
}

// The tile of `level` numbered `tileIndex`, as wide as the tree of `size` makes it.
TileId tileOf(int level, std::uint64_t tileIndex, std::uint64_t size) {
  const std::uint64_t count = countAtLevel(size, level);
  TileId tile{.level = level, .index = tileIndex, .width = static_cast<unsigned>(kTileWidth)};
  if ((tileIndex + 1) * kTileWidth > count)
    tile.width = static_cast<unsigned>(count - tileIndex * kTileWidth);
  return tile;
}

// The log's files, with a full tile read where a partial one is gone: a mirror may drop partial
// tiles once the full one is out, and its first hashes are the partial one's. A hash tile is cut
// to the partial width; a bundle is left whole, its entries counted by the reader.
transparency::LogFileReader readerOf(const LogSource& log) {
  return [&log](std::string_view path) -> std::expected<std::optional<std::string>, std::string> {
    auto data = log.read(path);
    if (!data || *data) return data;
    const std::optional<transparency::LogPath> parsed = transparency::parseLogPath(path);
    if (!parsed || parsed->checkpoint || parsed->tile.full()) return data;
    TileId full = parsed->tile;
    full.width = static_cast<unsigned>(kTileWidth);
    auto fullData = log.read(transparency::tilePath(full));
    if (fullData && *fullData && full.level != TileId::kEntries &&
        (*fullData)->size() == kFullTileBytes)
      (*fullData)->resize(parsed->tile.width * sizeof(transparency::Hash));
    return fullData;
  };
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
  const TileId tile = tileOf(level, index, size);
  const std::string path = transparency::tilePath(tile);
  if (index * kTileWidth >= countAtLevel(size, level))
    return std::unexpected(path + " is past a tree of " + std::to_string(size));
  auto data = readerOf(log)(path);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::unexpected(log.name(path) + " is not there");
  if (level != TileId::kEntries && (*data)->size() != tile.width * sizeof(transparency::Hash))
    return std::unexpected(log.name(path) + " holds " + std::to_string((*data)->size()) +
                           " bytes, not " +
                           std::to_string(tile.width * sizeof(transparency::Hash)));
  return std::move(**data);
}

transparency::HashSource tileHashSource(const LogSource& log, std::uint64_t size) {
  return transparency::tileHashes(readerOf(log), size);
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
    if (decoded->size() != tile.width && decoded->size() != kTileWidth)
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
