/*
 * Runs parseListenAddress over a table of accepted and refused texts: an accepted one must give
 * the host and port, a refused one an error that names the setting and quotes the text.
 */
#include "ops/listen_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sigproxy::ops {
namespace {

TEST(ListenAddress, Forms) {
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, 0x7F000001, 9464},
      {"0.0.0.0:1", true, 0, 1},
      {":65535", true, 0, 65535},
      {"10.1.2.3:080", true, 0x0A010203, 80},
      {"9464", false, 0, 0},
      {"127.0.0.1", false, 0, 0},
      {"127.0.0.1:", false, 0, 0},
      {"127.0.0.1:0", false, 0, 0},
      {"127.0.0.1:65536", false, 0, 0},
      {"127.0.0.1:http", false, 0, 0},
      {"127.0.0.1:-1", false, 0, 0},
      {"localhost:9464", false, 0, 0},
      {"256.0.0.1:9464", false, 0, 0},
      {"1.2.3:9464", false, 0, 0},
      {"1.2.3.4.5:9464", false, 0, 0},
      {"1..3.4:9464", false, 0, 0},
      {"[::1]:9464", false, 0, 0},
      {" 127.0.0.1:9464", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    } else {
      // rfind from position 0 matches only at the start, so this checks a prefix and leaves the
      // rest of the message free.
      EXPECT_EQ(parsed.error().rfind(std::string("SIGPROXY_METRICS_ADDRESS=") + c.text, 0), 0u)
          << parsed.error();
    }
  }
}

}  // namespace
}  // namespace sigproxy::ops
