/*
 * Turns a reader of the log's files into a source of single tree hashes. For a level and index it
 * works out the tile and its width in a tree of the given size, reads the tile unless it was the
 * last one used, and copies out one hash. The directory form only wraps file reads and hands over
 * to the general one.
 */
#include "transparency/tile_reader.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "transparency/durable_file.hpp"
#include "transparency/tile_path.hpp"

namespace sigproxy::transparency {

// The descriptor is captured as a number, so the directory must stay open while the source is in
// use.
HashSource tileHashes(int directory, std::uint64_t size) {
  return tileHashes(
      [directory](std::string_view path) -> std::expected<std::optional<std::string>, std::string> {
        auto read = readWholeFile(directory, path);
        if (!read) return std::unexpected(std::move(read.error()));
        if (!*read) return std::optional<std::string>();
        return std::optional<std::string>(std::string((*read)->begin(), (*read)->end()));
      },
      size);
}

HashSource tileHashes(LogFileReader read, std::uint64_t size) {
  struct Cache {
    std::string path;
    std::string bytes;
  };
  // Held by pointer because the lambda cannot change its own captures. It has no lock, so a source
  // serves one call at a time.
  auto cache = std::make_shared<Cache>();
  return [read = std::move(read), size, cache](
             int level, std::uint64_t index) -> std::expected<Hash, std::string> {
    // The level is tested first, which keeps the shift below 64 bits.
    if (level < 0 || level * kTileHeight >= 64 || index >= (size >> (level * kTileHeight)))
      return std::unexpected("no stored hash " + std::to_string(index) + " at level " +
                             std::to_string(level) + " in a tree of " + std::to_string(size));
    TileId tile{.level = level, .index = index / kTileWidth, .width = 256};
    // With 70000 leaves, index 69900 at level 0 lies in tile 273, past the 273 full ones, so its
    // width is 112.
    if (tile.index >= fullTileCount(size, level))
      tile.width = static_cast<unsigned>((size >> (level * kTileHeight)) % kTileWidth);
    const std::string path = tilePath(tile);
    if (cache->path != path) {
      auto bytes = read(path);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (!*bytes) return std::unexpected("tile " + path + " is missing");
      // This exact size keeps the copy below within the bytes.
      if ((*bytes)->size() != tile.width * sizeof(Hash))
        return std::unexpected("tile " + path + " holds " + std::to_string((*bytes)->size()) +
                               " bytes");
      cache->path = path;
      cache->bytes = std::move(**bytes);
    }
    Hash hash;
    const std::size_t at = (index % kTileWidth) * sizeof(Hash);
    std::copy_n(cache->bytes.begin() + static_cast<std::ptrdiff_t>(at), hash.size(), hash.begin());
    return hash;
  };
}

}  // namespace sigproxy::transparency
