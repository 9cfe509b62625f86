/*
 * Ties a captured reply to one log entry in three steps: choose a checkpoint, match the entry's
 * record to the reply's headers, then check the entry's inclusion under the checkpoint's root. The
 * checkpoint comes either with a proof the log serves or from the published note, and goes through
 * trustedCheckpoint both ways. The entry itself is read from the bundles in both cases, and its
 * raw bytes are what the inclusion check hashes. Each failure returns at once with a text that
 * names its step.
 */
#include "keytool/log_verify.hpp"

#include <charconv>

#include "keytool/log_tree.hpp"
#include "signing/hex.hpp"
#include "signing/recover_address.hpp"
#include "signing/sign_reply.hpp"
#include "transparency/entry.hpp"
#include "transparency/proof_text.hpp"
#include "transparency/proof_verify.hpp"

namespace sigproxy::keytool {

namespace {

using http::kLogIndexHeader;
using transparency::Entry;
using transparency::Hash;

// Whether a header's hex value is exactly these bytes.
bool headerHolds(const std::string* header, std::span<const std::uint8_t> bytes) {
  if (header == nullptr) return false;
  auto decoded = signing::hexDecode(*header);
  // The four-iterator form compares lengths too, so a value that is only a prefix of the bytes
  // does not match. Text that is not hex counts as a mismatch, like a missing header.
  return decoded && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end());
}

// The whole text must be digits that fit 64 bits: "12a" stops at the 'a' and gives nullopt, as do
// "-1", an empty text and an overflowing number. Leading zeros pass, so "007" reads as 7.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The reply's own account of its entry against the log's: the same body hash and signature, and
// with a context signature the same time and signature, made over the entry's digest by `keys`'
// address.
std::expected<void, std::string> matchEntry(const CapturedReply& reply, const Entry& entry,
                                            std::uint64_t index, const CheckpointKeys& keys) {
  const std::string which = "entry: entry " + std::to_string(index) + " is not this reply's: ";
  if (!headerHolds(reply.lastHeader(signing::kBodyHashHeader), entry.bodyHash))
    return std::unexpected(which + "another body hash");
  if (!headerHolds(reply.lastHeader(signing::kSignatureHeader), entry.bodySignature))
    return std::unexpected(which + "another body signature");
  const std::string* contextCode = reply.lastHeader(signing::kContextSignatureCodeHeader);
  // A code other than 200 counts as no context signature, and the entry must then have none
  // either.
  const bool replyHasContext = contextCode != nullptr && *contextCode == "200";
  if (replyHasContext != entry.context.has_value())
    return std::unexpected(which + (replyHasContext ? "the entry has no context signature"
                                                    : "the reply has no context signature"));
  // With no context signature on either side, the body hash and body signature are all there is to
  // compare.
  if (!entry.context) return {};
  const std::string* signedAt = reply.lastHeader(signing::kContextSignedAtHeader);
  // A malformed time decodes to nullopt, which never equals the entry's number, so it is refused
  // as a mismatch.
  if (signedAt == nullptr || decimal(*signedAt) != entry.signedAt)
    return std::unexpected(which + "signed at " + std::to_string(entry.signedAt));
  if (!headerHolds(reply.lastHeader(signing::kContextSignatureHeader), entry.context->signature))
    return std::unexpected(which + "another context signature");
  // Runs only when `keys` carries an address. A signature no address can be recovered from is
  // refused like one by another signer.
  if (keys.address) {
    auto signer = signing::recoverAddress("context signature", entry.context->signature,
                                          entry.context->digest);
    if (!signer || !http::equalsIgnoreCase(*signer, keys.addressText))
      return std::unexpected("entry: entry " + std::to_string(index) +
                             "'s context signature is not over its digest by " + keys.addressText);
  }
  return {};
}

// While `fromTiles` is true, `inclusion` is still empty and has to be built from the tiles for
// this checkpoint's size.
struct ProofOfEntry {
  transparency::Checkpoint checkpoint;
  std::vector<Hash> inclusion;
  bool fromTiles = true;
};

// The log's own proof of the entry over http://, when it answers one.
std::optional<std::expected<ProofOfEntry, std::string>> servedProof(const LogSource& log,
                                                                    std::uint64_t index,
                                                                    const CheckpointKeys& keys) {
  if (!log.remote()) return std::nullopt;
  auto text = log.read("proof/" + std::to_string(index));
  // An unreadable or absent proof is no failure: nullopt sends the caller to the tiles. Once the
  // log has answered, a bad proof is an error and the tiles are not tried.
  if (!text || !*text) return std::nullopt;
  auto proof = transparency::parseEntryProof(**text);
  if (!proof)
    return std::unexpected("inclusion: " + log.name("proof/" + std::to_string(index)) + ": " +
                           proof.error());
  if (proof->index != index)
    return std::unexpected("inclusion: the log's proof is of entry " +
                           std::to_string(proof->index) + ", not " + std::to_string(index));
  auto checkpoint = trustedCheckpoint(proof->checkpoint, keys);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  return ProofOfEntry{*checkpoint, std::move(proof->inclusion), false};
}

}  // namespace

std::expected<LogInclusion, std::string> proveReplyInLog(const CapturedReply& reply,
                                                         const LogSource& log,
                                                         const CheckpointKeys& keys) {
  const std::string* indexText = reply.lastHeader(kLogIndexHeader);
  if (indexText == nullptr)
    return std::unexpected("log index: the reply has no " + std::string(kLogIndexHeader) +
                           " header (was the log on?)");
  const std::optional<std::uint64_t> index = decimal(*indexText);
  if (!index)
    return std::unexpected("log index: malformed " + std::string(kLogIndexHeader) + " \"" +
                           *indexText + "\"");

  std::optional<ProofOfEntry> proof;
  // The outer optional says whether the log answered with a proof, the inner expected whether that
  // proof can be used.
  if (auto served = servedProof(log, *index, keys)) {
    if (!*served) return std::unexpected(std::move(served->error()));
    proof = std::move(**served);
  } else {
    auto note = readCheckpointNote(log);
    if (!note) return std::unexpected("checkpoint: " + note.error());
    auto checkpoint = trustedCheckpoint(*note, keys);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    proof = ProofOfEntry{*checkpoint, {}, true};
  }
  // Refers into `proof`, so `proof` must not be reassigned below; filling in its `inclusion`
  // leaves this valid.
  const transparency::Checkpoint& checkpoint = proof->checkpoint;
  // Indexes start at 0, so a checkpoint of 10 entries holds 0 to 9 and index 10 is refused. This
  // also keeps the range read below within the tree, and `*index + 1` from overflowing.
  if (*index >= checkpoint.size)
    return std::unexpected("log index: entry " + *indexText + " is not in the checkpoint of " +
                           std::to_string(checkpoint.size) +
                           " entries (not yet published, or never issued)");

  auto entries = readEntries(log, *index, *index + 1, checkpoint.size);
  if (!entries) return std::unexpected("entry: " + entries.error());
  // A successful read of a one-entry range holds exactly one element, so front() is there. The raw
  // bytes are kept because the leaf hash is taken over them, not over the decoded entry.
  const std::vector<std::uint8_t>& bytes = entries->front();
  auto entry = transparency::decodeEntry(bytes);
  if (!entry)
    return std::unexpected("entry: entry " + *indexText + " is not a record of the log (" +
                           entry.error() + ")");
  // Inclusion alone would show only that some record sits at this index; this match is what makes
  // it the reply's.
  if (auto matched = matchEntry(reply, *entry, *index, keys); !matched)
    return std::unexpected(std::move(matched.error()));

  if (proof->fromTiles) {
    auto path =
        transparency::inclusionProof(tileHashSource(log, checkpoint.size), *index, checkpoint.size);
    if (!path) return std::unexpected("inclusion: " + path.error());
    proof->inclusion = std::move(*path);
  }
  // Served and tile-built proofs both end here, so neither is taken on the log's word: the path
  // must lead from this entry's leaf hash to the checkpoint's root.
  if (auto included =
          transparency::verifyInclusion(*index, checkpoint.size, transparency::leafHash(bytes),
                                        proof->inclusion, checkpoint.root);
      !included)
    return std::unexpected("inclusion: entry " + *indexText + ": " + included.error());
  return LogInclusion{*index, entry->signedAt, checkpoint};
}

}  // namespace sigproxy::keytool
