/*
 * Turns an entry into a fixed-size byte record and back. Both directions walk the fields in the
 * same order, and the leading version byte settles whether the context part follows, so a layout
 * change in one function needs its match in the other.
 */
#include "transparency/entry.hpp"

#include <algorithm>

#include "transparency/big_endian.hpp"

namespace sigproxy::transparency {

std::vector<std::uint8_t> encodeEntry(const Entry& entry) {
  std::vector<std::uint8_t> out;
  out.reserve(entry.context ? kContextEntrySize : kBodyEntrySize);
  out.push_back(entry.context ? kContextEntryVersion : kBodyEntryVersion);
  appendBigEndian64(out, entry.signedAt);
  out.insert(out.end(), entry.bodyHash.begin(), entry.bodyHash.end());
  out.insert(out.end(), entry.bodySignature.begin(), entry.bodySignature.end());
  if (entry.context) {
    out.insert(out.end(), entry.context->digest.begin(), entry.context->digest.end());
    out.insert(out.end(), entry.context->signature.begin(), entry.context->signature.end());
  }
  return out;
}

std::expected<Entry, std::string> decodeEntry(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected("entry: empty");
  const std::uint8_t version = bytes[0];
  if (version != kBodyEntryVersion && version != kContextEntryVersion)
    return std::unexpected("entry: unknown version " + std::to_string(version));
  const std::size_t expected = version == kBodyEntryVersion ? kBodyEntrySize : kContextEntrySize;
  // Checked before any field is read, so the reads below stay in range and trailing bytes are
  // refused: a version 1 record of 107 bytes fails.
  if (bytes.size() != expected)
    return std::unexpected("entry: version " + std::to_string(version) + " takes " +
                           std::to_string(expected) + " bytes, not " +
                           std::to_string(bytes.size()));
  Entry entry;
  std::size_t at = 1;
  entry.signedAt = readBigEndian64(bytes.subspan(at, 8));
  at += 8;
  // Copies as many bytes as the field holds, then steps past them: bodyHash covers offsets 9 to
  // 40, bodySignature 41 to 105, and a context digest starts at 106.
  const auto take = [&](auto& field) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), field.size(), field.begin());
    at += field.size();
  };
  take(entry.bodyHash);
  take(entry.bodySignature);
  if (version == kContextEntryVersion) {
    ContextRecord context;
    take(context.digest);
    take(context.signature);
    entry.context = context;
  }
  return entry;
}

}  // namespace sigproxy::transparency
