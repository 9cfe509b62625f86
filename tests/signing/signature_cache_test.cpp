/*
 * Checks a cache split into small sets through its store and lookup calls: two entries fit a set,
 * and a third pushes out the one used longer ago. The helpers build hashes that land in a chosen
 * set and signatures derived from them, so a lookup that returned another entry's bytes would
 * show. A hit counts as use, so lookups between stores are part of the scenario.
 */
#include "signing/signature_cache.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sigproxy::signing {
namespace {

using Bytes = SignatureCache::Bytes;

// A hash in set `set`, told apart from the set's other hashes by `tag`.
Hash32 hashInSet(std::size_t set, std::uint8_t tag) {
  Hash32 hash{};
  // The tests rely on these two bytes to choose the set, low byte first: 0x0103 gives 03 01.
  hash[0] = static_cast<std::uint8_t>(set);
  hash[1] = static_cast<std::uint8_t>(set >> 8);
  hash[31] = tag;
  return hash;
}

Bytes signatureFor(const Hash32& hash, std::uint8_t signer) {
  Bytes signature{};
  std::copy(hash.begin(), hash.end(), signature.begin());
  signature[64] = signer;
  return signature;
}

TEST(SignatureCache, ASetKeepsTheMoreRecentlyUsedOfItsWays) {
  const std::uint8_t signer = 1;
  struct Step {
    const char* what;
    std::vector<std::uint8_t> stored;  // tags stored into set 5, in order
    std::vector<std::uint8_t> found;   // tags looked up after each store, in that store's turn
    std::vector<std::uint8_t> kept;
    std::vector<std::uint8_t> gone;
  };
  const std::vector<Step> steps = {
      {"two fit", {1, 2}, {}, {1, 2}, {}},
      {"a third replaces the older", {1, 2, 3}, {}, {2, 3}, {1}},
      {"a hit makes an entry the more recent", {1, 2, 3}, {0, 1}, {1, 3}, {2}},
      {"storing again refreshes, not duplicates", {1, 2, 1, 3}, {}, {1, 3}, {2}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    SignatureCache cache;
    cache.useSigner({&signer, 1});
    for (std::size_t i = 0; i < step.stored.size(); ++i) {
      const Hash32 hash = hashInSet(5, step.stored[i]);
      cache.store(hash, signatureFor(hash, signer));
      // Tag 0 means no lookup in this turn: {0, 1} looks up 1 after the second store, which leaves
      // 2 the older when 3 arrives.
      if (i < step.found.size() && step.found[i] != 0) {
        ASSERT_NE(cache.find(hashInSet(5, step.found[i])), nullptr);
      }
    }
    for (std::uint8_t tag : step.kept) {
      const Bytes* found = cache.find(hashInSet(5, tag));
      ASSERT_NE(found, nullptr) << int{tag};
      EXPECT_EQ(*found, signatureFor(hashInSet(5, tag), signer));
    }
    for (std::uint8_t tag : step.gone) {
      EXPECT_EQ(cache.find(hashInSet(5, tag)), nullptr) << int{tag};
    }
  }
}

TEST(SignatureCache, AHotBodyOutlivesAStreamOfBodiesSeenOnce) {
  const std::uint8_t signer = 1;
  SignatureCache cache;
  cache.useSigner({&signer, 1});
  const Hash32 hot = hashInSet(3, 0);
  cache.store(hot, signatureFor(hot, signer));
  for (std::size_t i = 0; i < 4 * SignatureCache::kSets * SignatureCache::kWays; ++i) {
    // Tags run from 1 to 200, so none equals the hot hash's 0. Byte 30 counts the rounds: i = 201
    // gives tag 2, round 1.
    Hash32 once = hashInSet(i % SignatureCache::kSets, static_cast<std::uint8_t>(1 + i % 200));
    once[30] = static_cast<std::uint8_t>(i / 200);
    cache.store(once, signatureFor(once, signer));
    // Just these stores land in the hot hash's set; the hit makes it the more recent again before
    // the next one.
    if (i % SignatureCache::kSets == 3) {
      ASSERT_NE(cache.find(hot), nullptr) << i;
    }
  }
}

}  // namespace
}  // namespace sigproxy::signing
