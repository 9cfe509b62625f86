/*
 * Reads signed notes, verifier keys and checkpoints back from text, answering malformed input with
 * an error that says what is wrong. parseNote splits a note into its text and signatures without
 * verifying them; verifyEd25519Line then checks the lines that linesOf picks for a key, over the
 * exact text parseNote kept. parseCheckpoint reads that same text, so its result counts as signed
 * only once the note has passed verification.
 */
#include "transparency/note_verify.hpp"

#include <crypto++/xed25519.h>

#include <charconv>

#include "transparency/base64.hpp"
#include "transparency/checkpoint.hpp"

namespace sigproxy::transparency {

namespace {

constexpr std::string_view kSignaturePrefix = "\u2014 ";

// Accepts one spelling per number: "0" and "42" pass, while "", "042", "+42" and "42x" do not, nor
// does 2^64, which overflows.
std::optional<std::uint64_t> canonicalDecimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return value;
}

std::optional<KeyId> keyIdFromHex(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  KeyId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
    // A pair must be read to its end: "1g" stops after one digit and is refused. Upper-case digits
    // are accepted, though keyIdText writes lower case.
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(value);
  }
  return id;
}

}  // namespace

std::string keyIdText(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : id) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::expected<ParsedNote, std::string> parseNote(std::string_view note) {
  if (!validUtf8(note)) return std::unexpected(std::string("note: not valid UTF-8"));
  for (const char c : note) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n')
      return std::unexpected(std::string("note: a control character other than the newline"));
  }
  // The signatures follow the last blank line; the text keeps its own final newline.
  const std::size_t split = note.rfind("\n\n");
  if (split == std::string_view::npos)
    return std::unexpected(std::string("note: no blank line before the signatures"));
  // With "a\n\n" and then the signatures, split is 1: the text is "a\n", the bytes the signatures
  // cover, and the lines start at offset 3.
  ParsedNote parsed{.text = std::string(note.substr(0, split + 1)), .signatures = {}};
  std::string_view lines = note.substr(split + 2);
  // The final newline required here is what lets the loop use find without testing for npos: each
  // line still to be read has an end.
  if (lines.empty() || lines.back() != '\n')
    return std::unexpected(std::string("note: no signature lines, or the last one unterminated"));
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 1);
    if (!line.starts_with(kSignaturePrefix))
      return std::unexpected("note: a signature line must start with \"\u2014 \": \"" +
                             std::string(line) + "\"");
    line.remove_prefix(kSignaturePrefix.size());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
      return std::unexpected("note: a signature line without a signature: \"" + std::string(line) +
                             "\"");
    const std::string_view name = line.substr(0, space);
    if (auto problem = originProblem(name))
      return std::unexpected("note: bad key name \"" + std::string(name) + "\": " + *problem);
    auto bytes = base64Decode(line.substr(space + 1));
    // Four bytes of key ID and at least one of signature; the exact length depends on the key type
    // and is left to the verification, which wants 64 for Ed25519.
    if (!bytes || bytes->size() < 5)
      return std::unexpected("note: the signature of " + std::string(name) +
                             " is not base64 of a key ID and a signature");
    // Tested before adding, so a note with exactly kMaxNoteSignatures passes and one more refuses
    // the whole note.
    if (parsed.signatures.size() == kMaxNoteSignatures)
      return std::unexpected("note: more than " + std::to_string(kMaxNoteSignatures) +
                             " signatures");
    NoteSignature signature{.name = std::string(name), .keyId = {}, .signature = {}};
    std::copy_n(bytes->begin(), 4, signature.keyId.begin());
    signature.signature.assign(bytes->begin() + 4, bytes->end());
    parsed.signatures.push_back(std::move(signature));
  }
  return parsed;
}

std::expected<Ed25519VerifierKey, std::string> parseEd25519VerifierKey(std::string_view text) {
  // A name holds no '+' and the key ID is 8 digits; the base64 key may hold '+' of its own.
  const std::size_t first = text.find('+');
  // A missing first '+' carries over to second, so one test covers both. In "n+12345678+..." first
  // is 1 and second is 10, which leaves 8 characters for the key ID.
  const std::size_t second = first == std::string_view::npos ? first : text.find('+', first + 1);
  if (second == std::string_view::npos)
    return std::unexpected("verifier key: expected <name>+<key ID>+<key>, got \"" +
                           std::string(text) + "\"");
  Ed25519VerifierKey key{.name = std::string(text.substr(0, first)), .keyId = {}, .publicKey = {}};
  if (auto problem = originProblem(key.name))
    return std::unexpected("verifier key: bad name \"" + key.name + "\": " + *problem);
  auto id = keyIdFromHex(text.substr(first + 1, second - first - 1));
  if (!id) return std::unexpected(std::string("verifier key: the key ID is not 8 hex digits"));
  auto bytes = base64Decode(text.substr(second + 1));
  if (!bytes || bytes->size() != 33 || (*bytes)[0] != kEd25519KeyType)
    return std::unexpected(
        std::string("verifier key: not base64 of 0x01 and a 32-byte Ed25519 public key"));
  std::copy(bytes->begin() + 1, bytes->end(), key.publicKey.begin());
  key.keyId = *id;
  // Recomputes the ID from the name and key, so a slip in any of the three parts shows up here,
  // not later as a note without a matching signature.
  if (keyId(key.name, kEd25519KeyType, key.publicKey) != key.keyId)
    return std::unexpected("verifier key: the key ID " + keyIdText(key.keyId) +
                           " is not the one of this name and key");
  return key;
}

bool ed25519Verifies(const std::array<std::uint8_t, 32>& publicKey, std::string_view message,
                     std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  CryptoPP::ed25519Verifier verifier(publicKey.data());
  return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                message.size(), signature.data(), signature.size());
}

// The pointers lead into note.signatures, so they hold only while the note lives and its list is
// unchanged. More than one line may match, since parseNote does not refuse repeats.
std::vector<const NoteSignature*> linesOf(const ParsedNote& note, std::string_view name,
                                          const KeyId& id) {
  std::vector<const NoteSignature*> lines;
  for (const NoteSignature& signature : note.signatures) {
    if (signature.name == name && signature.keyId == id) lines.push_back(&signature);
  }
  return lines;
}

std::expected<void, std::string> verifyEd25519Line(const ParsedNote& note,
                                                   const Ed25519VerifierKey& key) {
  const std::string who = key.name + "+" + keyIdText(key.keyId);
  const auto lines = linesOf(note, key.name, key.keyId);
  if (lines.empty()) return std::unexpected("no Ed25519 signature by " + who);
  for (const NoteSignature* line : lines) {
    // Each matching line must verify: one bad line beside a good one refuses the note. Lines under
    // other names or key IDs are ignored, so a note may carry signers unknown here.
    if (!ed25519Verifies(key.publicKey, note.text, line->signature))
      return std::unexpected("the Ed25519 signature by " + who + " does not verify");
  }
  return {};
}

std::expected<Checkpoint, std::string> parseCheckpoint(std::string_view text) {
  std::string_view lines[3];
  std::string_view rest = text;
  // Each of the three lines needs its newline, the root line too, which the text from parseNote
  // still has.
  for (std::string_view& line : lines) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos)
      return std::unexpected(std::string("checkpoint: expected origin, size and root lines"));
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  Checkpoint checkpoint;
  if (auto problem = originProblem(lines[0]))
    return std::unexpected("checkpoint: bad origin \"" + std::string(lines[0]) + "\": " + *problem);
  checkpoint.origin = std::string(lines[0]);
  auto size = canonicalDecimal(lines[1]);
  if (!size)
    return std::unexpected("checkpoint: the size line \"" + std::string(lines[1]) +
                           "\" is not a decimal number without leading zeros");
  checkpoint.size = *size;
  auto root = base64Decode(lines[2]);
  if (!root || root->size() != checkpoint.root.size())
    return std::unexpected("checkpoint: the root line \"" + std::string(lines[2]) +
                           "\" is not base64 of 32 bytes");
  std::copy(root->begin(), root->end(), checkpoint.root.begin());
  // Extension lines may follow the root; they are checked for the last newline only and left out
  // of the result.
  if (!rest.empty() && rest.back() != '\n')
    return std::unexpected(std::string("checkpoint: an extension line without its newline"));
  return checkpoint;
}

}  // namespace sigproxy::transparency
