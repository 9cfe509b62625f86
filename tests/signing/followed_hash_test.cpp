/*
 * Checks that a hash built up while a body arrives equals the hash of the finished body. A
 * follower is told the full length with begin, fed with take, and then asked through hashOf, which
 * may have no answer, or through replyBodyHash, which hashes the body itself in that case.
 */
#include "signing/followed_hash.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "signing/hex.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::signing {
namespace {

std::string hexOf(const Hash32& hash) {
  std::string text(2 * hash.size(), '\0');
  hexEncodeTo(hash, text.data());
  return text;
}

// The i / 251 term shifts the letters every 251 bytes, so the text does not simply repeat every
// 26: index 251 gives 'q' where 7 * i alone would give 'p'.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Feeds `body` to the follower in pieces of the given sizes, cycling through them.
void follow(FollowedHash& hash, std::string_view body, const std::vector<std::size_t>& pieces) {
  // The length comes first because the signed-message format puts it ahead of the body's bytes.
  hash.begin(body.size());
  for (std::size_t i = 0; !body.empty(); ++i) {
    const std::size_t now = std::min(pieces[i % pieces.size()], body.size());
    hash.take(body.substr(0, now));
    body.remove_prefix(now);
  }
}

TEST(FollowedHash, TheHashTakenInPiecesIsTheHashOfTheWholeBody) {
  // The signed-message hash of "abc", computed with ethers.
  FollowedHash abc;
  follow(abc, "abc", {1});
  EXPECT_EQ(hexOf(replyBodyHash("abc", &abc)),
            "e28f5ff58ff3f1b24d6ba6e3b3e95e49589e8dd59b91296e76189d6ad2857b22");

  const std::string body = patterned((std::size_t{1} << 20) + 4321);
  const Hash32 expected = signedMessageHash(body);
  // Keccak-256 works on blocks of 136 bytes, so pieces of 135, 136 and 137 end before, on and
  // after a block's length.
  const std::vector<std::vector<std::size_t>> splits = {
      {body.size()}, {1}, {135, 136, 137}, {65536}, {7, 100000, 3}};
  FollowedHash hash;  // one follower for every body, as a reused request context has
  for (const auto& pieces : splits) {
    follow(hash, body, pieces);
    // Asking hashOf directly matters: replyBodyHash would hide a follower that lost track by
    // hashing afresh.
    const std::optional<Hash32> taken = hash.hashOf(body);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, expected);
  }
}

TEST(FollowedHash, ABodyNotFollowedWholeIsHashedAfresh) {
  const std::string body = patterned(100000);
  const Hash32 expected = signedMessageHash(body);
  struct Case {
    const char* name;
    std::size_t announced;
    std::size_t taken;
    bool forgotten;
  };
  // In the second row all 100000 bytes arrive but 100001 were announced, so the hash was begun for
  // another length and cannot be used.
  const Case cases[] = {
      {"TakenInPart", body.size(), body.size() / 2, false},
      {"AnotherLengthAnnounced", body.size() + 1, body.size(), false},
      {"Forgotten", body.size(), body.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FollowedHash hash;
    hash.begin(c.announced);
    hash.take(std::string_view(body).substr(0, c.taken));
    if (c.forgotten) hash.forget();
    EXPECT_EQ(replyBodyHash(body, &hash), expected);
    // What it followed is gone: asked again, it has nothing.
    EXPECT_FALSE(hash.hashOf(body).has_value());
  }
  // A follower without begin and a null pointer are both valid arguments and lead to a fresh hash.
  FollowedHash neverBegun;
  EXPECT_EQ(replyBodyHash(body, &neverBegun), expected);
  EXPECT_EQ(replyBodyHash(body, nullptr), expected);
}

}  // namespace
}  // namespace sigproxy::signing
