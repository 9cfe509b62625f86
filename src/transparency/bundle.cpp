/*
 * Writes and reads a run of length-prefixed entries: a three-byte entry takes five bytes, 00 03
 * and its content. The reader walks the lengths from the start and gives either every entry or an
 * error, never a partial list.
 */
#include "transparency/bundle.hpp"

#include <stdexcept>

#include "transparency/big_endian.hpp"

namespace sigproxy::transparency {

void appendToBundle(std::vector<std::uint8_t>& bundle, std::span<const std::uint8_t> entry) {
  // Checked before the first append, so a refused entry leaves the bundle as it was.
  if (entry.size() > 0xffff) throw std::length_error("appendToBundle: entry too long");
  appendBigEndian16(bundle, static_cast<std::uint16_t>(entry.size()));
  bundle.insert(bundle.end(), entry.begin(), entry.end());
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> decodeBundle(
    std::span<const std::uint8_t> bundle) {
  std::vector<std::vector<std::uint8_t>> entries;
  std::size_t at = 0;
  while (at < bundle.size()) {
    if (bundle.size() - at < 2)
      return std::unexpected("entry bundle: a length cut short at byte " + std::to_string(at));
    const std::size_t length = readBigEndian(bundle.subspan(at, 2), 2);
    at += 2;
    // Comparing with what remains keeps the iterators below in range; a length of 0 passes and
    // gives an empty entry.
    if (bundle.size() - at < length)
      return std::unexpected("entry bundle: entry " + std::to_string(entries.size()) +
                             " cut short");
    entries.emplace_back(bundle.begin() + static_cast<std::ptrdiff_t>(at),
                         bundle.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return entries;
}

}  // namespace sigproxy::transparency
