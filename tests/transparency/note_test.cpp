/*
 * Checks the writing side of signed notes: keys, key IDs, signature lines, origins and base64 are
 * built from fixed inputs and compared with exact results. The first test takes the whole path,
 * from seed to key to checkpoint text to signed note, against the known answers. The others take
 * one piece each and need no data file.
 */
#include "transparency/note.hpp"

#include <gtest/gtest.h>

#include "json_value.hpp"
#include "signing/hex.hpp"
#include "transparency/base64.hpp"
#include "transparency/checkpoint.hpp"
#include "transparency/checkpoint_key.hpp"

namespace sigproxy::transparency {
namespace {

TEST(TransparencyNote, TheSignedCheckpointOfTheKnownAnswers) {
  const testdata::Json vectors = testdata::readJsonFile("transparency-log.json");
  const testdata::Json& signedCheckpoint = vectors["signed_checkpoint"];
  const std::vector<std::uint8_t> seed =
      signing::hexDecode(signedCheckpoint["ed25519_seed_hex"].text).value();
  // The fixed-size span requires the decoded seed to be exactly 32 bytes.
  const CheckpointKey key = CheckpointKey::fromSeed(std::span<const std::uint8_t, 32>(seed));
  const std::string origin = "example.test/log";
  EXPECT_EQ(ed25519VerifierKey(origin, key.publicKey()), signedCheckpoint["verifier_key"].text);

  Hash root;
  const auto rootBytes = signing::hexDecode(vectors["tree_hash_by_size"]["1000"].text).value();
  std::copy(rootBytes.begin(), rootBytes.end(), root.begin());
  const std::string text = checkpointText(origin, 1000, root);
  // The same text is signed and placed in the note. Ed25519 signatures are deterministic, so the
  // whole note can be compared as a string.
  const std::string note = signedNote(
      text, signatureLine(origin, keyId(origin, kEd25519KeyType, key.publicKey()), key.sign(text)));
  EXPECT_EQ(note, signedCheckpoint["note"].text);
}

TEST(TransparencyNote, TheSecp256k1LineNamesItsKeyByAddress) {
  std::array<std::uint8_t, 20> address{};
  address[19] = 1;
  // The ID must be the first four bytes of the digest rebuilt below.
  const KeyId id = eip191KeyId("o", address);
  // SHA-256("o\n" 0xff "eip191-secp256k1" address)
  std::vector<std::uint8_t> input = {'o', '\n', 0xff};
  input.insert(input.end(), kEip191KeyIdentifier.begin(), kEip191KeyIdentifier.end());
  input.insert(input.end(), address.begin(), address.end());
  const Hash digest = sha256(input);
  EXPECT_EQ(id, (KeyId{digest[0], digest[1], digest[2], digest[3]}));
  std::array<std::uint8_t, 65> signature{};
  const std::string line = signatureLine("o", id, signature);
  ASSERT_TRUE(line.starts_with("\u2014 o "));
  // The prefix takes 6 bytes, since the dash alone is 3 in UTF-8, and the newline takes 1: taking
  // 7 off the line's size leaves the length of the base64.
  const auto bytes = base64Decode(line.substr(std::string("\u2014 o ").size(), line.size() - 7));
  ASSERT_TRUE(bytes);
  // 4 bytes of key ID and 65 of signature.
  EXPECT_EQ(bytes->size(), 69u);
}

TEST(TransparencyNote, DerivedKeysAreStableAndDependOnTheSecret) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x11);
  const CheckpointKey first = CheckpointKey::derivedFrom(secret);
  const CheckpointKey again = CheckpointKey::derivedFrom(secret);
  EXPECT_EQ(first.publicKey(), again.publicKey());
  EXPECT_EQ(first.sign("x\n"), again.sign("x\n"));
  // Changing a single byte of the secret must give another key.
  secret[0] = 0x12;
  EXPECT_NE(CheckpointKey::derivedFrom(secret).publicKey(), first.publicKey());
}

TEST(TransparencyNote, OriginsAKeyNameCanBe) {
  EXPECT_FALSE(originProblem("example.test/log"));
  EXPECT_FALSE(originProblem("sigproxy/0xAbC\u00e9"));
  EXPECT_EQ(originProblem(""), "is empty");
  EXPECT_EQ(originProblem("a b"), "holds a space");
  EXPECT_EQ(originProblem("a+b"), "holds a '+'");
  EXPECT_EQ(originProblem("a\nb"), "holds a control character");
  EXPECT_EQ(originProblem("a\x7f"), "holds a control character");
  // 0xc3 starts a two-byte sequence whose second byte is absent.
  EXPECT_EQ(originProblem("a\xc3"), "is not valid UTF-8");
  EXPECT_EQ(originProblem("\xc0\xaf"), "is not valid UTF-8");  // overlong '/'
}

TEST(TransparencyBase64, CanonicalTextOnly) {
  const std::vector<std::uint8_t> bytes = {0xff, 0x00, 0x10, 0x7f};
  EXPECT_EQ(base64Encode(bytes), "/wAQfw==");
  EXPECT_EQ(base64Decode("/wAQfw=="), bytes);
  EXPECT_EQ(base64Decode(""), std::vector<std::uint8_t>());
  // The last digit carries four unused bits: 'w' is 110000 and leaves them zero, 'x' is 110001 and
  // does not. Accepting both would give one value two spellings.
  EXPECT_FALSE(base64Decode("/wAQfx=="));  // bits past the last byte
  // The padding is required, and the next two cases refuse a space inside the text and padding at
  // its start.
  EXPECT_FALSE(base64Decode("/wAQfw"));
  EXPECT_FALSE(base64Decode("/wA Qfw="));
  EXPECT_FALSE(base64Decode("=wAQ"));
}

}  // namespace
}  // namespace sigproxy::transparency
