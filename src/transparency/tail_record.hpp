#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sigproxy::transparency {

// The entries past the last full bundle are kept in an append-only tail file until their bundle
// is complete. Each is framed so that a write cut short by a crash is found and cut back:
//   length (uint16 BE) || index (uint64 BE) || entry || first 4 bytes of SHA-256 of all before
void appendTailRecord(std::vector<std::uint8_t>& out, std::uint64_t index,
                      std::span<const std::uint8_t> entry);

struct TailRecord {
  std::uint64_t index;
  std::vector<std::uint8_t> entry;
};

struct TailContents {
  std::vector<TailRecord> records;  // the whole records from the start, in order
  std::size_t wholeLength = 0;      // bytes they take; anything after is torn
};

// The records of a tail file up to the first one that is cut short, fails its checksum, or does
// not follow the one before it (index one more).
TailContents readTail(std::span<const std::uint8_t> bytes);

}  // namespace sigproxy::transparency
