/*
 * Checks the reading side: verifier keys, signed notes, checkpoint bodies and entry proofs are
 * parsed from text and then verified. The good inputs come from the known answers, and most of the
 * bad ones are made from them by a single replacement, so that a refusal can be traced to one
 * change. Parsing and verifying are separate steps: a note can parse well and still fail its
 * signature. Error texts are compared too, which shows that an input was refused for the intended
 * reason.
 */
#include "transparency/note_verify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_value.hpp"
#include "transparency/base64.hpp"
#include "transparency/proof_text.hpp"
#include "transparency/proof_verify.hpp"

namespace sigproxy::transparency {
namespace {

using testdata::Json;

const Json& signedCheckpoint() {
  // The value is copied out of the parsed file, because operator[] returns a reference into a
  // temporary that is gone after this statement.
  static const Json json = testdata::readJsonFile("transparency-log.json")["signed_checkpoint"];
  return json;
}
std::string vectorNote() {
  return signedCheckpoint()["note"].text;
}
std::string vectorKey() {
  return signedCheckpoint()["verifier_key"].text;
}

// Replaces the first occurrence only. A pattern that is not found fails the test, since the case
// would otherwise run on unchanged text and test nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(NoteVerify, TheKnownCheckpointVerifiesAndReads) {
  auto key = parseEd25519VerifierKey(vectorKey());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->name, "example.test/log");
  // The same eight digits appear in the verifier key's text and in the error messages below.
  EXPECT_EQ(keyIdText(key->keyId), "e3dab267");
  auto note = parseNote(vectorNote());
  ASSERT_TRUE(note) << note.error();
  ASSERT_EQ(note->signatures.size(), 1u);
  EXPECT_TRUE(verifyEd25519Line(*note, *key));
  auto checkpoint = parseCheckpoint(note->text);
  ASSERT_TRUE(checkpoint) << checkpoint.error();
  EXPECT_EQ(checkpoint->origin, "example.test/log");
  EXPECT_EQ(checkpoint->size, 1000u);
}

// A note changed anywhere under its signature, or checked against another key, is refused; a line
// of an unknown key beside the good one is ignored.
TEST(NoteVerify, TamperedNotesAndOtherKeys) {
  auto key = parseEd25519VerifierKey(vectorKey());
  ASSERT_TRUE(key);
  const std::string note = vectorNote();
  const std::string signatures = note.substr(note.find("\n\n") + 2);
  struct Case {
    std::string name, note, error;
  };
  // The first three changes leave the key's name and ID in place, so the line is found and its
  // signature fails. The last two change the ID or the name, so no line belongs to the key at all.
  // The base64 opens with the key ID: "49qy" decodes to e3 da b2, while "50qy" gives e7 4a b2. In
  // the origin case the newline in the pattern keeps the replacement to the origin line, as the
  // name in the signature line is followed by a space.
  const std::vector<Case> cases = {
      {"size", replaced(note, "\n1000\n", "\n1001\n"),
       "the Ed25519 signature by example.test/log+e3dab267 does not verify"},
      {"origin", replaced(note, "example.test/log\n", "example.test/lag\n"),
       "the Ed25519 signature by example.test/log+e3dab267 does not verify"},
      {"signature byte", replaced(note, "Q38ggR", "Q38ggS"),
       "the Ed25519 signature by example.test/log+e3dab267 does not verify"},
      {"key ID", replaced(note, "49qy", "50qy"),
       "no Ed25519 signature by example.test/log+e3dab267"},
      {"key name", replaced(note, "\u2014 example.test/log ", "\u2014 example.test/other "),
       "no Ed25519 signature by example.test/log+e3dab267"},
  };
  for (const Case& c : cases) {
    auto parsed = parseNote(c.note);
    // Each changed note is still well formed, so the refusal has to come from the verification.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    auto verified = verifyEd25519Line(*parsed, *key);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
  // The added base64 holds 7 bytes, a 4-byte key ID and 3 more. That is too short for an Ed25519
  // signature, yet the parser takes it, because the lengths that unknown keys use are not its
  // concern.
  auto withOther = parseNote(note + "\u2014 someone.else AAAAAAAAAA==\n");
  ASSERT_TRUE(withOther) << withOther.error();
  EXPECT_TRUE(verifyEd25519Line(*withOther, *key));

  // The same name with another public key (and that key's own key ID) finds no line of its own.
  Ed25519VerifierKey other = *key;
  other.publicKey.fill(1);
  // The ID is derived again from the new public key; with the old one the line would be found and
  // the failure would be of another kind.
  other.keyId = keyId(other.name, kEd25519KeyType, other.publicKey);
  EXPECT_FALSE(verifyEd25519Line(*parseNote(note), other));
}

TEST(NoteVerify, MalformedNotesAndKeys) {
  const std::string note = vectorNote();
  // Each broken note is paired with the start of its error, as some messages go on with details.
  // The case with "AAAAAA==" decodes to 4 bytes, a key ID with no signature after it. Cutting off
  // the last character removes the newline that ends the signature line.
  const std::vector<std::pair<std::string, std::string>> notes = {
      {replaced(note, "\n\n", "\n"), "note: no blank line before the signatures"},
      {note.substr(0, note.size() - 1), "note: no signature lines, or the last one unterminated"},
      {replaced(note, "\u2014 ", "- "), "note: a signature line must start with"},
      {replaced(note, "\u2014 example.test/log ", "\u2014 example.test/log"),
       "note: a signature line without a signature"},
      {replaced(note, "1000", "10\t00"), "note: a control character other than the newline"},
      {replaced(note, "1000", "10\xff"), "note: not valid UTF-8"},
      {replaced(note,
                "49qyZzhNVyse5p1r6sc1AxZ2fCffyg8Q38ggRmHiNYFCbX4MBmfKtrtFvXu/"
                "d1DeO6Q1RlPgM0E+VJrYdgjzLILH6go=",
                "AAAAAA=="),
       "note: the signature of example.test/log is not base64 of a key ID and a signature"},
      {replaced(note, "\u2014 example.test/log ", "\u2014 example+log "), "note: bad key name"},
  };
  for (const auto& [text, error] : notes) {
    auto parsed = parseNote(text);
    ASSERT_FALSE(parsed) << error;
    EXPECT_TRUE(parsed.error().starts_with(error)) << parsed.error();
  }
  std::string many = note;
  // With the line already in the note this makes 101 signatures, one past the limit.
  for (int i = 0; i < 100; ++i) many += "\u2014 other AAAAAAAAAA==\n";
  EXPECT_EQ(parseNote(many).error(), "note: more than 100 signatures");

  const std::string key = vectorKey();
  // The ID e3dab268 is well formed but does not match the name and key beside it. In the base64,
  // "AW" starts with the byte 0x01 and "Am" with 0x02, so that case changes the leading type byte
  // and not only the key.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"example.test/log", "verifier key: expected <name>+<key ID>+<key>"},
      {replaced(key, "+e3dab267+", "+e3dab268+"),
       "verifier key: the key ID e3dab268 is not the one"},
      {replaced(key, "+e3dab267+", "+e3dab2+"), "verifier key: the key ID is not 8 hex digits"},
      {replaced(key, "+AWkQ", "+AmkQ"), "verifier key: not base64 of 0x01"},
      {replaced(key, "example.test/log+", "example test+"), "verifier key: bad name"},
  };
  for (const auto& [text, error] : keys) {
    auto parsed = parseEd25519VerifierKey(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with(error)) << parsed.error();
  }
}

TEST(NoteVerify, CheckpointBodies) {
  const std::string root = "JzxS/YteHlJ/SELKWsvkRA+fLfn7MiVBiGDiX/gEXHQ=";
  // A size of zero is a valid decimal; only numbers with further digits may not start with 0, as
  // the "07" below shows.
  EXPECT_TRUE(parseCheckpoint("o\n0\n" + root + "\n"));
  EXPECT_TRUE(parseCheckpoint("o\n7\n" + root + "\nextension line\n"));
  // 18446744073709551616 is 2^64, one more than a 64-bit size can hold. "JzxS" is good base64 but
  // gives 3 bytes instead of 32. The last text ends in a newline followed by "ext", an extension
  // line that is never ended.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"o\n7\n", "checkpoint: expected origin, size and root lines"},
      {"\n7\n" + root + "\n", "checkpoint: bad origin"},
      {"o\n07\n" + root + "\n", "checkpoint: the size line \"07\" is not a decimal number"},
      {"o\n-7\n" + root + "\n", "checkpoint: the size line \"-7\""},
      {"o\n18446744073709551616\n" + root + "\n", "checkpoint: the size line"},
      {"o\n7\nJzxS\n", "checkpoint: the root line \"JzxS\" is not base64 of 32 bytes"},
      {"o\n7\n" + root + "\next", "checkpoint: an extension line without its newline"},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = parseCheckpoint(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with(error)) << parsed.error();
  }
}

// A proof text made of the known answers' proof of entry 300 in the tree of 1000 and the signed
// checkpoint of that tree.
std::string proofText() {
  const Json vectors = testdata::readJsonFile("transparency-log.json");
  // "AQID" is base64 of the bytes 1, 2, 3, which the reading test expects back as the extra data.
  std::string text = "c2sp.org/tlog-proof@v1\nextra AQID\nindex 300\n";
  for (const Json& vector : vectors["inclusion_proofs"].items) {
    // The answers must hold one proof for index 300: hashes of a second one would be added to the
    // same list.
    if (vector["index"].number() != 300) continue;
    for (const Json& hex : vector["proof"].items) {
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = 0; i < hex.text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.text.substr(i, 2), nullptr, 16)));
      text += base64Encode(bytes) + "\n";
    }
  }
  // Each hash line ends in a newline, so one more makes the blank line that separates the proof
  // from the checkpoint. The note has a blank line of its own later, so the first one is the
  // separator.
  return text + "\n" + vectorNote();
}

TEST(ProofText, ReadsAndVerifiesTheKnownProof) {
  auto proof = parseEntryProof(proofText());
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->index, 300u);
  EXPECT_EQ(proof->extra, (std::vector<std::uint8_t>{1, 2, 3}));
  // Entry 300 lies in the full left subtree of 512 leaves, which takes 9 hashes, and the right
  // part of the tree adds one more.
  ASSERT_EQ(proof->inclusion.size(), 10u);
  EXPECT_EQ(proof->checkpoint, vectorNote());
  auto note = parseNote(proof->checkpoint);
  ASSERT_TRUE(note);
  auto checkpoint = parseCheckpoint(note->text);
  ASSERT_TRUE(checkpoint);
  // The entry is rebuilt by the recipe of the known answers: 300 mod 251 is 49, followed by the
  // digest. The verified leaf thus comes from the entry and not from the proof text.
  std::vector<std::uint8_t> entry{300 % 251};
  const Hash digest = sha256("entry 300");
  entry.insert(entry.end(), digest.begin(), digest.end());
  EXPECT_TRUE(verifyInclusion(proof->index, checkpoint->size, leafHash(entry), proof->inclusion,
                              checkpoint->root));

  // The extra line is optional, and leaving it out reads as empty data.
  auto withoutExtra = parseEntryProof(replaced(proofText(), "extra AQID\n", ""));
  ASSERT_TRUE(withoutExtra) << withoutExtra.error();
  EXPECT_TRUE(withoutExtra->extra.empty());
}

TEST(ProofText, MalformedProofs) {
  const std::string good = proofText();
  // "AAAA" is good base64 of 3 bytes, so its length is what gets it refused. The last two cases
  // cut at the first blank line: one character past its start keeps the newline of the last hash
  // but no blank line, and two keep the blank line with nothing after it.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {replaced(good, "@v1", "@v2"), "proof: the first line is not \"c2sp.org/tlog-proof@v1\""},
      {replaced(good, "extra AQID", "extra A"), "proof: the extra line is not base64"},
      {replaced(good, "index 300\n", ""), "proof: no \"index <decimal>\" line"},
      {replaced(good, "index 300", "index 0300"), "proof: the index \"0300\" is not a decimal"},
      {replaced(good, "index 300", "index -1"), "proof: the index \"-1\""},
      {replaced(good, "index 300", "index 99999999999999999999"), "proof: the index"},
      {replaced(good, "index 300\n", "index 300\nAAAA\n"),
       "proof: the proof line \"AAAA\" is not base64 of 32 bytes"},
      {good.substr(0, good.find("\n\n") + 1), "proof: no blank line before the checkpoint"},
      {good.substr(0, good.find("\n\n") + 2), "proof: no checkpoint after the blank line"},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = parseEntryProof(text);
    ASSERT_FALSE(parsed) << error;
    EXPECT_TRUE(parsed.error().starts_with(error)) << parsed.error();
  }
}

}  // namespace
}  // namespace sigproxy::transparency
