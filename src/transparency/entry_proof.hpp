#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "transparency/hash.hpp"

namespace sigproxy::transparency {

// The proof a receiver keeps beside one entry and checks offline:
//   c2sp.org/tlog-proof@v1
//   index <index>
//   <base64 hash>            one line each, the leaf's sibling first
//   (blank line)
//   <the signed checkpoint the proof leads to, verbatim>
std::string entryProofText(std::uint64_t index, std::span<const Hash> proof,
                           std::string_view checkpointNote);

}  // namespace sigproxy::transparency
