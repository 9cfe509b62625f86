/*
 * Runs requestPath over origin, absolute, asterisk and authority targets. It cuts at the first ?
 * or #, takes what follows the host when the target starts with a scheme and ://, gives / when
 * such a target has no path, and returns an empty path for one with a control byte in it.
 */
#include "proxy/request_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sigproxy::proxy {
namespace {

struct PathCase {
  std::string target;
  std::string path;
};

TEST(RequestPathTest, TakesThePathOfEveryTargetForm) {
  // The path is passed on as written: %7e, .. and double slashes are neither decoded nor folded.
  const PathCase cases[] = {
      {"/", "/"},
      {"/a/b?x=1", "/a/b"},
      {"/A/%7e/../b//c/", "/A/%7e/../b//c/"},
      {"/a#frag?not-query", "/a"},
      {"/a?q#f", "/a"},
      {"/?", "/"},
      {"http://example.test:81/x/y?z=1", "/x/y"},
      {"http://example.test", "/"},
      {"http://example.test?q=1", "/"},
      {"http://example.test#f", "/"},
      {"HTTPS://user@example.test/p#f", "/p"},
      {"*", "*"},
      {"example.test:443", "example.test:443"},
      {"example.test:443?x", "example.test:443"},
      {"svn+ssh.v-2://host/r", "/r"},
      {"1http://host/p", "1http://host/p"},  // a scheme starts with a letter
      {"", ""},
      {std::string("/a\x01/b"), ""},
      {"/a\x7f", ""},
      {"/a\tb?x", ""},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},  // bytes above 0x7F are not control bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(requestPath(c.target), c.path);
  }
}

}  // namespace
}  // namespace sigproxy::proxy
