/*
 * Pins the metrics text byte for byte. Several families are written into one Exposition and its
 * accumulated text is compared whole, so the order of calls, the HELP and TYPE lines and the
 * closing newline all count, while formatValue is checked on its own for infinities, NaN and a
 * huge number.
 */
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace sigproxy::metrics {
namespace {

TEST(Exposition, FamiliesAreWrittenInTheTextFormat) {
  Exposition out;
  // The label holds a quote, a backslash and a line feed, each of which would break the quoted
  // value or its line if written raw.
  const std::vector<LabelledValue> samples{{"a\"b\\c\nd", 2}, {"plain", 0.5}};
  out.counter("x_total", "Help with \\ and\nline.", "kind", samples);
  out.gauge("y", "A gauge.", 12345678901234.0);
  const std::array<double, 2> bounds{0.00001, 1};
  // Counts are per bucket, with one more than there are bounds; the output is cumulative: 1,
  // 1+0=1, then 1+0+2=3 for +Inf, which is also the _count.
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

TEST(Exposition, InfoFamilyCarriesItsFactsInLabels) {
  Exposition out;
  const std::array<std::pair<std::string_view, std::string_view>, 2> labels{
      {{"address", "0xAb"}, {"source", "a \"b\""}}};
  out.info("w_info", "Facts.", labels);
  EXPECT_EQ(out.text(),
            "# HELP w_info Facts.\n"
            "# TYPE w_info gauge\n"
            "w_info{address=\"0xAb\",source=\"a \\\"b\\\"\"} 1\n");
}

TEST(Exposition, SpecialValues) {
  EXPECT_EQ(formatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(std::stod(formatValue(1e300)), 1e300);  // too long in plain decimal, still exact
}

}  // namespace
}  // namespace sigproxy::metrics
