#include "http/header.hpp"

#include <gtest/gtest.h>

#include "http/reason_phrase.hpp"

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
