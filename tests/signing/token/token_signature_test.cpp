// Turning what a token returns into what replies carry: the token's public key and its r and s.

#include "signing/token/token_signature.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../vectors.hpp"
#include "signing/context.hpp"
#include "signing/hex.hpp"

namespace sigproxy::signing {
namespace {

// The group order n, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41,
};

// r and n - s: the other valid signature of the same hash, the one a token draws half the time.
std::vector<std::uint8_t> withHighS(std::span<const std::uint8_t> lowSignature) {
  // Keeps r and s and drops the recovery id in byte 64, since a token returns 64 bytes.
  std::vector<std::uint8_t> high(lowSignature.begin(), lowSignature.begin() + 64);
  int borrow = 0;
  // Subtracts s from n byte by byte, from the last and lowest byte up. If s ends in 0x50, then
  // 0x41 - 0x50 = -15, which is stored as 241 with a borrow of 1 for the next byte. No borrow is
  // left at the end because s is below n.
  for (int i = 31; i >= 0; --i) {
    int difference = kOrder[i] - high[32 + i] - borrow;
    borrow = difference < 0 ? 1 : 0;
    high[32 + i] = static_cast<std::uint8_t>(difference + 256 * borrow);
  }
  return high;
}

// `hex` has to be exactly 64 digits: the copy writes as many bytes as were decoded, and nothing
// else fills the hash.
Hash32 hashOf(const std::string& hex) {
  Hash32 hash;
  std::ranges::copy(*hexDecode(hex), hash.begin());
  return hash;
}

// Both signatures a token may return for a hash come out as the one known answer: low s and the
// recovery id of the vector, so the recovery id is flipped exactly when s was.
TEST(TokenSignature, LowAndHighSGiveTheKnownSignature) {
  for (const auto& v : testdata::readVectors("signing-vectors.json")) {
    SCOPED_TRACE(v.at("key") + " " + v.at("body"));
    auto key = parseSigningKey(v.at("key"));
    ASSERT_TRUE(key);
    const auto expected = *hexDecode(v.at("signature"));
    const Hash32 hash = hashOf(v.at("hash"));
    // The vector's own r and s, which have the low s, then the same r with n - s. The second must
    // be turned back to the low s to match.
    for (const auto& tokenSignature :
         {std::vector<std::uint8_t>(expected.begin(), expected.begin() + 64),
          withHighS(expected)}) {
      auto signature = recoverableSignature(tokenSignature, hash, key->publicKey());
      ASSERT_TRUE(signature) << signature.error();
      EXPECT_EQ(hexEncode(*signature), v.at("signature"));
    }
  }
}

TEST(TokenSignature, RefusesWhatDoesNotSignTheHashWithTheKey) {
  const auto v = testdata::readVectors("signing-vectors.json").front();
  auto key = parseSigningKey(v.at("key"));
  // The key 2, a valid key that differs from the vector's, so the refusal comes from the mismatch
  // and not from a bad key.
  auto otherKey = parseSigningKey(std::string(63, '0') + "2");
  ASSERT_TRUE(key && otherKey);
  const auto good = *hexDecode(v.at("signature"));
  const std::vector<std::uint8_t> rs(good.begin(), good.begin() + 64);
  Hash32 otherHash = hashOf(v.at("hash"));
  // One flipped bit is enough to make it a hash that the signature does not cover.
  otherHash[0] ^= 1;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> tokenSignature;
    Hash32 hash;
    // Points into `key` or `otherKey`, which outlive the table.
    const secp256k1_pubkey* publicKey;
    std::string error;
  };
  // r stays valid and s becomes n itself, the smallest value that is out of range, so the range
  // check on s alone can refuse it.
  std::vector<std::uint8_t> orderAsS = rs;
  std::copy(kOrder.begin(), kOrder.end(), orderAsS.begin() + 32);
  const Case cases[] = {
      {"a DER signature",
       {0x30, 0x44, 0x02, 0x20},
       hashOf(v.at("hash")),
       &key->publicKey(),
       "the token's signature is 4 bytes, not 64"},
      {"s not below n", orderAsS, hashOf(v.at("hash")), &key->publicKey(),
       "the token's signature is out of range"},
      {"another hash", rs, otherHash, &key->publicKey(),
       "the token's signature does not match its public key"},
      {"another key", rs, hashOf(v.at("hash")), &otherKey->publicKey(),
       "the token's signature does not match its public key"},
  };
  // The errors differ by stage: length first, then the range of r and s, then the match with hash
  // and key. The four DER bytes are refused for their length, whatever they hold.
  for (const Case& c : cases) {
    auto signature = recoverableSignature(c.tokenSignature, c.hash, *c.publicKey);
    ASSERT_FALSE(signature) << c.name;
    EXPECT_EQ(signature.error(), c.error) << c.name;
  }
}

TEST(TokenSignature, ReadsTheEcPointInEachFormTokensUse) {
  auto key = parseSigningKey(std::string(64, '1'));
  ASSERT_TRUE(key);
  // A DER octet string around the uncompressed point: tag 0x04, length 65, then the 65 bytes. The
  // point itself also starts with 0x04, so the first byte alone cannot tell the wrapped form from
  // the bare one.
  const std::vector<std::uint8_t> wrapped = ecPointOf(key->publicKey());
  ASSERT_EQ(wrapped.size(), 67u);
  EXPECT_EQ(wrapped[0], 0x04);
  EXPECT_EQ(wrapped[1], 65);
  std::array<std::uint8_t, 33> compressed;
  // In and out: the room in the buffer before the call, the bytes written after it.
  std::size_t size = compressed.size();
  ASSERT_EQ(secp256k1_ec_pubkey_serialize(signingContext(), compressed.data(), &size,
                                          &key->publicKey(), SECP256K1_EC_COMPRESSED),
            1);

  // The wrapped point, the bare 65 bytes without tag and length, and the 33-byte compressed form;
  // all three must give the same key.
  const std::vector<std::uint8_t> forms[] = {
      wrapped,
      {wrapped.begin() + 2, wrapped.end()},
      {compressed.begin(), compressed.end()},
  };
  for (const auto& form : forms) {
    auto publicKey = publicKeyFromEcPoint(form);
    ASSERT_TRUE(publicKey) << hexEncode(form);
    EXPECT_EQ(secp256k1_ec_pubkey_cmp(signingContext(), &*publicKey, &key->publicKey()), 0);
  }
  std::vector<std::uint8_t> offCurve = wrapped;
  // Changes the lowest bit of y. Length, tag and prefix remain right, so only the check against
  // the curve equation can refuse this point.
  offCurve.back() ^= 1;
  EXPECT_FALSE(publicKeyFromEcPoint(offCurve));
  EXPECT_FALSE(publicKeyFromEcPoint({}));
}

}  // namespace
}  // namespace sigproxy::signing
