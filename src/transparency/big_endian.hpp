/*
 * Appends integers to a byte vector most significant byte first and reads them back, whatever the
 * machine's own byte order.
 */
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sigproxy::transparency {

inline void appendBigEndian64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // The shift is signed so that the step from 0 to -8 ends the loop.
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void appendBigEndian16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// `bytes` holds at least the integer's width.
inline std::uint64_t readBigEndian(std::span<const std::uint8_t> bytes, std::size_t width) {
  std::uint64_t value = 0;
  // Bytes 0x01 0x02 with width 2 give 0x0102, which is 258; past a width of 8 the first bytes are
  // shifted out.
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}
inline std::uint64_t readBigEndian64(std::span<const std::uint8_t> bytes) {
  return readBigEndian(bytes, 8);
}

}  // namespace sigproxy::transparency
