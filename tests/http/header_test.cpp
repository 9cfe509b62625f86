#include "http/header.hpp"

#include <gtest/gtest.h>

#include "http/header_pool.hpp"
#include "http/reason_phrase.hpp"
#include "http/reply.hpp"

namespace sigproxy::http {
namespace {

TEST(HeaderName, Normalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"X-API-KEY", "X-Api-Key"},
      {"content-type", "Content-Type"},
      {"ETag", "Etag"},
      {"X-ProxyBodyHash-SignatureCode", "X-Proxybodyhash-Signaturecode"},
      {"-a--b", "-A--B"},
      {"x_y-\xc3\xa9z", "X_y-\xc3\xa9z"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalizeHeaderName(in), out) << in;
}

// A reply object is reused, and its headers' strings go back to the thread for the next ones:
// what is kept must not leak the earlier headers' names or values, nor keep large strings.
TEST(Reply, AReusedReplyAddsExactlyWhatItIsGiven) {
  Reply reply;
  for (int i = 0; i < 12; ++i)
    reply.add("x-a-much-longer-header-name-" + std::to_string(i), std::string(100, 'v'));
  reply.headers.push_back(Header{"X-Huge", std::string(4096, 'h')});
  reply.clear();
  EXPECT_TRUE(reply.headers.empty());

  for (int round = 0; round < 2; ++round) {
    reply.add("x-proxybodyhash-signaturecode", "200");
    reply.add("X-PROXYBODYHASH", "");
    reply.add("x-proxybodyhash-signature", std::string(130, 'e'));
    const HeaderList expected{{"X-Proxybodyhash-Signaturecode", "200"},
                              {"X-Proxybodyhash", ""},
                              {"X-Proxybodyhash-Signature", std::string(130, 'e')}};
    EXPECT_EQ(reply.headers, expected);
    for (const Header& added : reply.headers) EXPECT_LT(added.value.capacity(), 4096u);
    reply.clear();
  }
}

// Kept lists come back empty and bounded; kept headers are taken back in the order they had.
TEST(HeaderPool, KeptListsAndStringsComeBackClean) {
  HeaderList huge(kMaxKeptListRoom + 1);
  recycleHeaderList(huge);
  HeaderList list = takeHeaderList();
  EXPECT_TRUE(list.empty());
  EXPECT_LE(list.capacity(), kMaxKeptListRoom);
  appendHeader(list, "content-type", std::string(40, 't'));
  appendHeader(list, "date", std::string(29, 'd'));
  recycleHeaderList(list);
  EXPECT_EQ(list.capacity(), 0u);

  HeaderList again = takeHeaderList();
  EXPECT_TRUE(again.empty());
  const Header& first = appendHeader(again, "X-ONE", std::string(30, '1'));
  EXPECT_EQ(first, (Header{"X-One", std::string(30, '1')}));
  EXPECT_GE(first.value.capacity(), 40u);  // the first one's strings, as the first again
  const Header& second = appendHeader(again, "b", std::string(20, '2'));
  EXPECT_EQ(second, (Header{"B", std::string(20, '2')}));
  EXPECT_EQ(appendHeader(again, "short", "one"), (Header{"Short", "one"}));
  recycleHeaderList(again);
}

TEST(ReasonPhrase, TableAndUnknown) {
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(reasonPhrase(414), "Request URI Too Long");
  EXPECT_EQ(reasonPhrase(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(reasonPhrase(418), "I'm a teapot");
  EXPECT_EQ(reasonPhrase(422), "Unprocessable Entity");
  EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reasonPhrase(511), "Network Authentication Required");
  for (int code : {0, 99, 425, 512, 999}) EXPECT_EQ(reasonPhrase(code), "Unknown Status Code");
}

}  // namespace
}  // namespace sigproxy::http
