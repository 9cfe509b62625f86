/*
 * Parses an entry proof front to back: each call of takeLine cuts one line off the same view, so
 * the steps must run in the order of the format. What the view still holds after the blank line
 * becomes the checkpoint. The first malformed part ends the parse with an error saying what was
 * expected there. The hashes, the index and the checkpoint are returned as read, with no hash
 * computed and no signature checked.
 */
#include "transparency/proof_text.hpp"

#include <charconv>

#include "transparency/base64.hpp"

namespace sigproxy::transparency {

namespace {

// The next line without its newline; nullopt at the end of the text or before a line that has
// no newline.
std::optional<std::string_view> takeLine(std::string_view& text) {
  // Without a newline `text` stays as it is, so an unterminated rest is not consumed.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

std::unexpected<std::string> bad(std::string_view what) {
  return std::unexpected("proof: " + std::string(what));
}

}  // namespace

std::expected<EntryProof, std::string> parseEntryProof(std::string_view text) {
  EntryProof proof;
  auto line = takeLine(text);
  if (!line || *line != kEntryProofHeader)
    return bad("the first line is not \"" + std::string(kEntryProofHeader) + "\"");
  line = takeLine(text);
  if (line && line->starts_with("extra ")) {
    auto extra = base64Decode(line->substr(6));
    if (!extra) return bad("the extra line is not base64");
    proof.extra = std::move(*extra);
    line = takeLine(text);
  }
  if (!line || !line->starts_with("index ")) return bad("no \"index <decimal>\" line");
  const std::string_view digits = line->substr(6);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), proof.index);
  // from_chars stops at the first non-digit and reports overflow through `ec`, so "12x" fails on
  // `end` and 18446744073709551616 on `ec`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() > 1 && digits[0] == '0'))
    return bad("the index \"" + std::string(digits) + "\" is not a decimal number");
  // The path may be empty, as it is for the only leaf of a one-leaf tree.
  for (line = takeLine(text); line && !line->empty(); line = takeLine(text)) {
    auto hash = base64Decode(*line);
    if (!hash || hash->size() != Hash{}.size())
      return bad("the proof line \"" + std::string(*line) + "\" is not base64 of 32 bytes");
    Hash& next = proof.inclusion.emplace_back();
    std::copy(hash->begin(), hash->end(), next.begin());
    // A path longer than a 64-level tree needs proves nothing and costs memory.
    if (proof.inclusion.size() > 64) return bad("more than 64 proof hashes");
  }
  // The loop also ends when no terminated line is left, which is not the same as reaching the
  // blank line.
  if (!line) return bad("no blank line before the checkpoint");
  if (text.empty()) return bad("no checkpoint after the blank line");
  proof.checkpoint = std::string(text);
  return proof;
}

}  // namespace sigproxy::transparency
