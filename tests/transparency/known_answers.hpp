#pragma once

// The known answers of the tiled log (tests/data/transparency-log.json) and the entries they were
// computed over.

#include <cstdint>
#include <string>
#include <vector>

#include "json_value.hpp"
#include "transparency/hash.hpp"

namespace sigproxy::testdata {

inline const Json& transparencyVectors() {
  static const Json json = readJsonFile("transparency-log.json");
  return json;
}

// Entry i of the known answers: the byte i mod 251, then SHA-256 of "entry i".
inline std::vector<std::uint8_t> vectorEntry(std::uint64_t i) {
  std::vector<std::uint8_t> entry{static_cast<std::uint8_t>(i % 251)};
  const transparency::Hash digest = transparency::sha256("entry " + std::to_string(i));
  entry.insert(entry.end(), digest.begin(), digest.end());
  return entry;
}

}  // namespace sigproxy::testdata
