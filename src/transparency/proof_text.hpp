#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "transparency/hash.hpp"

namespace sigproxy::transparency {

// A proof of one entry, the text a receiver keeps and checks offline:
//   c2sp.org/tlog-proof@v1
//   [extra <base64>]
//   index <decimal>
//   <base64 hash>...      the inclusion proof, leaf's sibling first
//   (blank line)
//   <the signed checkpoint, verbatim>
struct EntryProof {
  std::vector<std::uint8_t> extra;  // opaque; empty without the line
  std::uint64_t index = 0;
  std::vector<Hash> inclusion;
  std::string checkpoint;  // the signed note
};

inline constexpr std::string_view kEntryProofHeader = "c2sp.org/tlog-proof@v1";

// The text says which line is wrong ("proof: ...").
std::expected<EntryProof, std::string> parseEntryProof(std::string_view text);

}  // namespace sigproxy::transparency
