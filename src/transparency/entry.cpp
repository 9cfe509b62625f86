#include "transparency/entry.hpp"

#include <algorithm>

#include "transparency/big_endian.hpp"

namespace sigproxy::transparency {

EncodedEntry::EncodedEntry(const Entry& entry) {
  std::uint8_t* out = bytes_.data();
  const auto put = [&out](const auto& field) { out = std::copy(field.begin(), field.end(), out); };
  *out++ = entry.context ? kContextEntryVersion : kBodyEntryVersion;
  for (int shift = 56; shift >= 0; shift -= 8)
    *out++ = static_cast<std::uint8_t>(entry.signedAt >> shift);
  put(entry.bodyHash);
  put(entry.bodySignature);
  if (entry.context) {
    put(entry.context->digest);
    put(entry.context->signature);
  }
  size_ = static_cast<std::uint8_t>(out - bytes_.data());
}

std::optional<EncodedEntry> EncodedEntry::of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kContextEntrySize) return std::nullopt;
  EncodedEntry entry;
  std::copy(bytes.begin(), bytes.end(), entry.bytes_.begin());
  entry.size_ = static_cast<std::uint8_t>(bytes.size());
  return entry;
}

std::vector<std::uint8_t> encodeEntry(const Entry& entry) {
  const EncodedEntry encoded(entry);
  return {encoded.bytes().begin(), encoded.bytes().end()};
}

std::expected<Entry, std::string> decodeEntry(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected("entry: empty");
  const std::uint8_t version = bytes[0];
  if (version != kBodyEntryVersion && version != kContextEntryVersion)
    return std::unexpected("entry: unknown version " + std::to_string(version));
  const std::size_t expected = version == kBodyEntryVersion ? kBodyEntrySize : kContextEntrySize;
  if (bytes.size() != expected)
    return std::unexpected("entry: version " + std::to_string(version) + " takes " +
                           std::to_string(expected) + " bytes, not " +
                           std::to_string(bytes.size()));
  Entry entry;
  std::size_t at = 1;
  entry.signedAt = readBigEndian64(bytes.subspan(at, 8));
  at += 8;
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
