/*
 * Answers a request path with a status, cache headers and a body. The latest checkpoint comes from
 * the log writer, tiles and bundles from the log's directory, and an entry's proof is computed on
 * request from the stored tiles. Each proof is made for the size of the latest checkpoint and sent
 * with that checkpoint's note, so a receiver can check one against the other.
 */
#include "transparency/published_files.hpp"

#include <charconv>

#include "transparency/durable_file.hpp"
#include "transparency/entry_proof.hpp"
#include "transparency/tile_path.hpp"
#include "transparency/tile_reader.hpp"

namespace sigproxy::transparency {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
// For answers that change with the next checkpoint: a cache must ask again before reusing them.
constexpr std::string_view kNotCached = "no-cache";
// For tiles: a partial tile has its width in its path, so a tile that grows gets another path
// instead of new bytes under the old one.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Not stored by caches, since an entry or tile refused now may exist a moment later.
LogAnswer refusal(int status, std::string text) {
  return LogAnswer{status, kText, "no-store", std::move(text) + "\n"};
}

// A plain decimal index: digits only, no leading zero, at most 2^64-1.
std::optional<std::uint64_t> entryIndex(std::string_view text) {
  // 2^64-1 has 20 digits, so longer texts cannot fit; a 20-digit number above it is caught by
  // from_chars below.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != text.npos ||
      (text.size() > 1 && text[0] == '0'))
    return std::nullopt;
  std::uint64_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return index;
}

LogAnswer proof(const LogWriter& log, std::string_view indexText) {
  const auto index = entryIndex(indexText);
  if (!index)
    return refusal(400, "an entry index is a decimal number from 0 to 18446744073709551615");
  // Fetched once, so that the size the proof is made for and the note sent with it belong
  // together.
  const auto checkpoint = log.latestCheckpoint();
  const std::uint64_t covered = checkpoint ? checkpoint->size : 0;
  // With a checkpoint of 100 entries and 130 durable ones, index 120 is told to ask again and
  // index 130 that there is no such entry.
  if (*index >= covered) {
    const std::uint64_t durable = log.stats().durableSize;
    if (*index < durable)
      return refusal(404, "entry " + std::to_string(*index) +
                              " is not in a checkpoint yet (the latest is of " +
                              std::to_string(covered) + " entries): ask again after the next one");
    return refusal(404, "no entry " + std::to_string(*index) + ": the log holds " +
                            std::to_string(durable) + " entries");
  }
  auto path = inclusionProof(tileHashes(log.directory(), covered), *index, covered);
  if (!path) return refusal(500, "the proof cannot be made: " + path.error());
  return LogAnswer{200, kText, kNotCached, entryProofText(*index, *path, checkpoint->note)};
}

}  // namespace

LogAnswer answerLogRequest(const LogWriter& log, std::string_view path) {
  if (path.starts_with("proof/")) return proof(log, path.substr(6));
  const auto file = parseLogPath(path);
  if (!file) return refusal(404, "not a file of the log");
  if (file->checkpoint) {
    const auto checkpoint = log.latestCheckpoint();
    if (!checkpoint) return refusal(404, "no checkpoint yet");
    return LogAnswer{200, kText, kNotCached, checkpoint->note};
  }
  // The file name is rebuilt from the parsed tile, and a missing file (404) is told apart from a
  // failed read (500).
  auto bytes = readWholeFile(log.directory(), tilePath(file->tile));
  if (!bytes) return refusal(500, "cannot read it: " + bytes.error());
  if (!*bytes) return refusal(404, "no such tile");
  return LogAnswer{200, kBinary, kImmutable, std::string((*bytes)->begin(), (*bytes)->end())};
}

}  // namespace sigproxy::transparency
