/*
 * Pins the byte layout of a transparency entry and of the bundle that strings entries together. A
 * sample entry, with or without a context, is encoded, checked at fixed offsets and decoded again.
 * Altered copies of the bytes must then be refused.
 */
#include "transparency/entry.hpp"

#include <gtest/gtest.h>

#include "signing/hex.hpp"
#include "transparency/bundle.hpp"

namespace sigproxy::transparency {
namespace {

Entry sampleEntry(bool withContext) {
  Entry entry;
  // Eight different bytes, so a swapped byte order shows in the encoded record.
  entry.signedAt = 0x0102030405060708;
  for (std::size_t i = 0; i < entry.bodyHash.size(); ++i) entry.bodyHash[i] = 0xa0;
  for (std::size_t i = 0; i < entry.bodySignature.size(); ++i)
    entry.bodySignature[i] = static_cast<std::uint8_t>(i);
  if (withContext) {
    ContextRecord context;
    context.digest.fill(0xdd);
    context.signature.fill(0xee);
    entry.context = context;
  }
  return entry;
}

TEST(TransparencyEntry, TheFixedRecordOfEachVersion) {
  const std::vector<std::uint8_t> body = encodeEntry(sampleEntry(false));
  // 1 version byte, 8 of time, 32 of hash and 65 of signature make 106, so the hash starts at 9
  // and the signature at 41.
  ASSERT_EQ(body.size(), 106u);
  // version, signedAt big-endian, then the hash and the signature as the headers carry them
  EXPECT_EQ(signing::hexEncode(std::span(body).first(9)), "010102030405060708");
  EXPECT_EQ(body[9], 0xa0);
  EXPECT_EQ(body[41], 0x00);
  EXPECT_EQ(body[105], 64);
  const std::vector<std::uint8_t> context = encodeEntry(sampleEntry(true));
  // The context adds a 32-byte digest at 106 and a 65-byte signature at 138, which makes 203.
  ASSERT_EQ(context.size(), 203u);
  EXPECT_EQ(context[0], 0x02);
  EXPECT_TRUE(std::equal(body.begin() + 1, body.end(), context.begin() + 1));
  EXPECT_EQ(context[106], 0xdd);
  EXPECT_EQ(context[138], 0xee);
  EXPECT_EQ(decodeEntry(body).value(), sampleEntry(false));
  EXPECT_EQ(decodeEntry(context).value(), sampleEntry(true));
}

TEST(TransparencyEntry, RefusesRecordsOfTheWrongShape) {
  std::vector<std::uint8_t> body = encodeEntry(sampleEntry(false));
  std::vector<std::uint8_t> wrongVersion = body;
  wrongVersion[0] = 0x03;
  std::vector<std::uint8_t> shortened(body.begin(), body.end() - 1);
  // The version byte sets the length required, so a 106-byte record marked 2 is refused.
  std::vector<std::uint8_t> claimsContext = body;
  claimsContext[0] = 0x02;
  EXPECT_EQ(decodeEntry(wrongVersion).error(), "entry: unknown version 3");
  EXPECT_EQ(decodeEntry(shortened).error(), "entry: version 1 takes 106 bytes, not 105");
  EXPECT_EQ(decodeEntry(claimsContext).error(), "entry: version 2 takes 203 bytes, not 106");
  // An empty record has no version byte to read and must still give an error.
  EXPECT_FALSE(decodeEntry({}));
}

TEST(TransparencyBundle, LengthPrefixedEntriesAndCutBundles) {
  std::vector<std::uint8_t> bundle;
  const std::vector<std::uint8_t> first = encodeEntry(sampleEntry(false));
  const std::vector<std::uint8_t> second = encodeEntry(sampleEntry(true));
  appendToBundle(bundle, first);
  appendToBundle(bundle, second);
  ASSERT_EQ(bundle.size(), 2 + 106 + 2 + 203u);
  // Each entry follows its length in two bytes, high byte first: 106 is 00 6A.
  EXPECT_EQ(bundle[0], 0);
  EXPECT_EQ(bundle[1], 106);
  const auto decoded = decodeBundle(bundle);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[1], second);
  // One cut falls inside the second entry, the other leaves a single byte of its length. The
  // intact first entry does not save either bundle.
  EXPECT_FALSE(decodeBundle(std::span(bundle).first(bundle.size() - 1)));
  EXPECT_FALSE(decodeBundle(std::span(bundle).first(2 + 106 + 1)));
}

}  // namespace
}  // namespace sigproxy::transparency
