#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "transparency/tree.hpp"

namespace sigproxy::transparency {

// The stored hashes of the tree of `size` leaves as the tiles in the log's directory hold them:
// full tiles, and the partial tiles written for that size (a published checkpoint's). Reads go
// through the open directory `directory`; the tile read last is kept for the next hash.
HashSource tileHashes(int directory, std::uint64_t size);

// The same over any store of the log's files (a directory, a mirror over HTTP): `read` gives the
// bytes of a path of the layout, nothing when there is no such file, or the text of a failure.
using LogFileReader =
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view path)>;
HashSource tileHashes(LogFileReader read, std::uint64_t size);

}  // namespace sigproxy::transparency
