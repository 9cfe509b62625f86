#pragma once

// Shared by the fuzz targets: how a broken property is reported, and where inputs are split.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace sigproxy::fuzz {

// Aborts, so libFuzzer keeps the input as a crash artifact. `what` names the broken property.
[[noreturn]] inline void propertyFailed(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) propertyFailed(what);
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Inputs up to this size are split at every offset; longer ones at a few chosen ones, so a slow
// quadratic check does not starve the fuzzer of executions.
inline constexpr std::size_t kSplitEverywhereUpTo = 64;

// Offsets 0..size, sorted and unique: all of them for short inputs, otherwise the ends, the middle,
// the neighbours of `interesting` offsets (where the caller knows something happens) and a few
// taken from a hash of the input, so the fuzzer can steer them.
inline std::vector<std::size_t> splitOffsets(std::string_view input,
                                             std::initializer_list<std::size_t> interesting = {}) {
  const std::size_t size = input.size();
  std::vector<std::size_t> offsets;
  if (size <= kSplitEverywhereUpTo) {
    for (std::size_t i = 0; i <= size; ++i) offsets.push_back(i);
    return offsets;
  }
  offsets = {0, 1, size / 2, size - 1, size};
  for (std::size_t at : interesting) {
    for (std::size_t near : {at - 1, at, at + 1})
      if (near <= size) offsets.push_back(near);
  }
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : input) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  for (int i = 0; i < 16; ++i) {
    offsets.push_back(static_cast<std::size_t>(hash % (size + 1)));
    hash = hash * 6364136223846793005ull + 1442695040888963407ull;
  }
  std::ranges::sort(offsets);
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

}  // namespace sigproxy::fuzz
