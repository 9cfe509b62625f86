#include "platform/metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "metrics/listen_address.hpp"
#include "proxy/relay_failure.hpp"

namespace sigproxy::metrics {
namespace {

TEST(Exposition, FamiliesAreWrittenInTheTextFormat) {
  Exposition out;
  const std::vector<LabelledValue> samples{{"a\"b\\c\nd", 2}, {"plain", 0.5}};
  out.counter("x_total", "Help with \\ and\nline.", "kind", samples);
  out.gauge("y", "A gauge.", 12345678901234.0);
  const std::array<double, 2> bounds{0.00001, 1};
  const std::array<std::uint64_t, 3> buckets{1, 0, 2};
  out.histogram("z_seconds", "Times.", bounds, buckets, 3.25);
  EXPECT_EQ(out.text(),
            "# HELP x_total Help with \\\\ and\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{kind=\"a\\\"b\\\\c\\nd\"} 2\n"
            "x_total{kind=\"plain\"} 0.5\n"
            "# HELP y A gauge.\n"
            "# TYPE y gauge\n"
            "y 12345678901234\n"
            "# HELP z_seconds Times.\n"
            "# TYPE z_seconds histogram\n"
            "z_seconds_bucket{le=\"0.00001\"} 1\n"
            "z_seconds_bucket{le=\"1\"} 1\n"
            "z_seconds_bucket{le=\"+Inf\"} 3\n"
            "z_seconds_sum 3.25\n"
            "z_seconds_count 3\n");
}

TEST(Exposition, SpecialValues) {
  EXPECT_EQ(formatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(std::stod(formatValue(1e300)), 1e300);  // too long in plain decimal, still exact
}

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
      EXPECT_EQ(parsed.error().rfind(std::string("SIGPROXY_METRICS_ADDRESS=") + c.text, 0), 0u)
          << parsed.error();
    }
  }
}

TEST(RelayFailureKind, TextsOfTheUpstreamClient) {
  struct Case {
    const char* text;
    RelayFailure kind;
  };
  const Case cases[] = {
      {"no free connections available to host", RelayFailure::noFreeConnection},
      {"operation canceled", RelayFailure::cancelled},
      {"dialing to the given TCP address timed out", RelayFailure::connectTimeout},
      {"dial tcp4 127.0.0.1:5000: connect: connection refused", RelayFailure::connectRefused},
      {"dial tcp4: address 70000: invalid port", RelayFailure::other},
      {"dial tcp4 127.0.0.1:5000: connect: network is unreachable", RelayFailure::other},
      {"the server closed connection before returning the first response byte. Make sure the "
       "server returns 'Connection: close' response header before closing the connection",
       RelayFailure::reset},
      {"unexpected EOF", RelayFailure::reset},
      {"read tcp4 127.0.0.1:1->127.0.0.1:2: connection reset by peer", RelayFailure::reset},
      {"error when reading response headers: cannot find whitespace in the first line of "
       "response \"x\". Buffer size=1, contents: \"x\"",
       RelayFailure::malformed},
      {"cannot find crlf at the end of chunk", RelayFailure::malformed},
      {"something else", RelayFailure::other},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy::relayFailureKind(c.text), c.kind) << c.text;
}

}  // namespace
}  // namespace sigproxy::metrics
