/*
 * Checks the path from key text and body to a 65-byte signature: a key is parsed, the body is
 * hashed, and the hash is signed with the key. Results are compared with known answers, and also
 * with libsecp256k1 itself, which must recover the signing key from the signature and the hash.
 * The remaining tests pin the exact error texts for hashes and key texts that are refused.
 */
#include "signing/signing_key.hpp"

#include <gtest/gtest.h>
#include <secp256k1_recovery.h>

#include <algorithm>

#include "signing/context.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "vectors.hpp"

namespace sigproxy::signing {
namespace {

const std::string kKeyText(64, '1');

// (n - 1) / 2, big-endian: the largest s a signature may carry.
const std::string kHalfOrder = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";

// For key texts that have to parse; the key is moved out of the result to the caller.
SigningKey parsed(std::string_view keyText) {
  auto key = parseSigningKey(keyText);
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// Keccak-256 and SHA3-256 differ in their padding alone, so even the empty input tells them apart.
TEST(Keccak, IsKeccakNotSha3) {
  EXPECT_EQ(hexEncode(keccak256("")),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Signing, MatchesTheKnownHashesAndSignatures) {
  const auto vectors = testdata::readVectors("signing-vectors.json");
  // readVectors returns an empty list when it finds no "vectors" array; the count keeps the loop
  // below from passing without checking anything.
  ASSERT_EQ(vectors.size(), 24u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("body"));
    const std::string body = testdata::vectorBody(v);
    ASSERT_EQ(body.size(), std::stoul(v.at("body_len")));
    const Hash32 hash = signedMessageHash(body);
    EXPECT_EQ(hexEncode(hash), v.at("hash"));

    SigningKey key = parsed(v.at("key"));
    auto signature = signHash(hash, key);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(hexEncode(*signature), v.at("signature"));
  }
}

TEST(Signing, SignatureRecoversTheKeyAndHasLowS) {
  const secp256k1_context* context = signingContext();
  // An ordinary key, then the two ends of the valid range: 1 and n - 1.
  const std::string keyTexts[] = {
      kKeyText, std::string(63, '0') + "1",
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"};
  for (const auto& keyText : keyTexts) {
    SigningKey key = parsed(keyText);
    for (std::string_view body : {"", "abc", "{\"a\":1}"}) {
      const Hash32 hash = signedMessageHash(body);
      auto signature = signHash(hash, key);
      ASSERT_TRUE(signature.has_value());
      EXPECT_EQ(signHash(hash, key), signature) << "deterministic nonce";

      // The layout is r in bytes 0 to 31, s in 32 to 63 and the recovery id in 64.
      const std::string s = hexEncode(std::span(*signature).subspan(32, 32));
      // Comparing text compares the numbers here, as both are 64 lower-case, big-endian hex
      // digits.
      EXPECT_LE(s, kHalfOrder);
      // Checked before the parse call below, which accepts recovery ids from 0 to 3 only.
      ASSERT_LE((*signature)[64], 1);

      secp256k1_ecdsa_recoverable_signature recoverable;
      ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(
                    context, &recoverable, signature->data(), (*signature)[64]),
                1);
      secp256k1_pubkey recovered;
      ASSERT_EQ(secp256k1_ecdsa_recover(context, &recovered, &recoverable, hash.data()), 1);
      EXPECT_EQ(secp256k1_ec_pubkey_cmp(context, &recovered, &key.publicKey()), 0);
    }
  }
}

TEST(Signing, RefusesAHashOfAnotherLength) {
  SigningKey key = parsed(kKeyText);
  // One buffer serves both lengths, one byte short and one byte long.
  const std::uint8_t bytes[33] = {};
  EXPECT_EQ(signHash(std::span(bytes, 31), key).error(),
            "hash is required to be exactly 32 bytes (31)");
  EXPECT_EQ(signHash(std::span(bytes, 33), key).error(),
            "hash is required to be exactly 32 bytes (33)");
  EXPECT_EQ(signHash({}, key).error(), "hash is required to be exactly 32 bytes (0)");
}

TEST(SigningKeyParse, RefusesBadKeyTextsWithoutShowingThem) {
  // The cases also fix which error wins: a bad character comes before an odd digit count, and that
  // before a wrong length. So 63 ones are "invalid hex data", but 62 ones and a "g", also 63
  // characters, are an invalid character.
  const struct {
    std::string keyText;
    std::string text;
  } cases[] = {
      {std::string(64, '0'), "invalid private key, zero or negative"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "invalid private key, >=N"},
      {std::string(64, 'f'), "invalid private key, >=N"},
      {std::string(62, '1'), "invalid length, need 256 bits"},
      {std::string(66, '1'), "invalid length, need 256 bits"},
      {"", "invalid length, need 256 bits"},
      {std::string(63, '1'), "invalid hex data for private key"},
      {std::string(62, '1') + "1z", "invalid hex character in private key"},
      {"0x" + std::string(62, '1'), "invalid hex character in private key"},
      {std::string(62, '1') + "g", "invalid hex character in private key"},  // odd, but bad char
  };
  for (const auto& c : cases) {
    auto key = parseSigningKey(c.keyText);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error(), c.text);
  }
  // n - 1 is the largest key; upper-case digits are accepted.
  EXPECT_TRUE(parseSigningKey("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140"));
}

}  // namespace
}  // namespace sigproxy::signing
