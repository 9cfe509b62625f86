/*
 * Writes and reads back the framed records of the tail file. Reading stops at the first record
 * that does not hold up and reports how many bytes came before it, so the caller knows where to
 * cut the file.
 */
#include "transparency/tail_record.hpp"

#include <algorithm>

#include "transparency/big_endian.hpp"
#include "transparency/hash.hpp"

namespace sigproxy::transparency {

namespace {

constexpr std::size_t kHeadSize = 2 + 8;
constexpr std::size_t kChecksumSize = 4;

}  // namespace

void appendTailRecord(std::vector<std::uint8_t>& out, std::uint64_t index,
                      std::span<const std::uint8_t> entry) {
  // `out` may already hold records; the checksum covers this one only.
  const std::size_t start = out.size();
  // The length field has 16 bits, so an entry may have at most 65535 bytes.
  appendBigEndian16(out, static_cast<std::uint16_t>(entry.size()));
  appendBigEndian64(out, index);
  out.insert(out.end(), entry.begin(), entry.end());
  const Hash checksum = sha256(std::span(out).subspan(start));
  out.insert(out.end(), checksum.begin(), checksum.begin() + kChecksumSize);
}

TailContents readTail(std::span<const std::uint8_t> bytes) {
  TailContents contents;
  std::size_t at = 0;
  // `at` never passes the end, so the subtraction cannot wrap.
  while (bytes.size() - at >= kHeadSize) {
    const std::size_t length = readBigEndian(bytes.subspan(at, 2), 2);
    const std::size_t whole = kHeadSize + length + kChecksumSize;
    // An entry of 5 bytes needs 10 + 5 + 4 = 19.
    if (bytes.size() - at < whole) break;
    const auto framed = bytes.subspan(at, kHeadSize + length);
    const Hash checksum = sha256(framed);
    if (!std::equal(checksum.begin(), checksum.begin() + kChecksumSize,
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + kHeadSize + length)))
      break;
    const std::uint64_t index = readBigEndian64(bytes.subspan(at + 2, 8));
    // The first record may have any index.
    if (!contents.records.empty() && index != contents.records.back().index + 1) break;
    contents.records.push_back(
        TailRecord{index, std::vector<std::uint8_t>(framed.begin() + kHeadSize, framed.end())});
    at += whole;
  }
  contents.wholeLength = at;
  return contents;
}

}  // namespace sigproxy::transparency
