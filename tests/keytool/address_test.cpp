/*
 * Checks two parts of the key tool: deriving a checksummed address from a public key, and
 * splitting a captured HTTP reply into headers and body. The address test takes its keys from the
 * signing vectors, while the parser test runs small captures written inline.
 */
#include "keytool/address.hpp"

#include <gtest/gtest.h>

#include <set>

#include "../signing/vectors.hpp"
#include "keytool/captured_reply.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::keytool {
namespace {

TEST(Address, IsTheChecksummedAddressOfTheKnownKeys) {
  std::set<std::pair<std::string, std::string>> keys;
  // Vectors that share a key and address collapse into one pair, but a key listed with two
  // addresses would add a pair and fail the size check below.
  for (const auto& v : testdata::readVectors("signing-vectors.json"))
    keys.emplace(v.at("key"), v.at("address"));
  ASSERT_EQ(keys.size(), 3u);
  for (const auto& [keyText, address] : keys) {
    auto key = signing::parseSigningKey(keyText);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(checksummedAddress(key->publicKey()), address);
  }
}

TEST(CapturedReply, SplitsHeadersFromTheBodyBytes) {
  const struct {
    std::string name;
    std::string text;
    std::string hash;  // the last X-Proxybodyhash
    std::string body;
  } cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nX-Proxybodyhash: a\r\n\r\nbody\r\n", "a", "body\r\n"},
      {"lf", "HTTP/1.1 200 OK\nx-proxybodyhash:  a \n\nbody", "a", "body"},
      {"interim reply first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Proxybodyhash: a\r\n\r\n\r\n", "a",
       "\r\n"},
      {"upstream header first",
       "HTTP/1.1 200 OK\r\nX-PROXYBODYHASH: up\r\nX-Proxybodyhash: a\r\n\r\n", "a", ""},
      {"no status line", "X-Proxybodyhash: a\n\nxyz", "a", "xyz"},
      {"no empty line", "HTTP/1.1 204 No Content\r\nX-Proxybodyhash: a\r\n", "a", ""},
  };
  for (const auto& c : cases) {
    auto reply = parseCapturedReply(c.text);
    ASSERT_TRUE(reply.has_value()) << c.name;
    // The name matches in any case and the last match wins: "up" followed by "a" gives "a".
    const std::string* hash = reply->lastHeader("X-Proxybodyhash");
    ASSERT_NE(hash, nullptr) << c.name;
    EXPECT_EQ(*hash, c.hash) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
  // A header line without a colon fails the whole parse instead of being skipped.
  EXPECT_FALSE(parseCapturedReply("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n").has_value());
}

}  // namespace
}  // namespace sigproxy::keytool
