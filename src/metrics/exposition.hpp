#pragma once

// Writes metrics in the Prometheus text exposition format, version 0.0.4: for each metric family
// a HELP line, a TYPE line and its samples.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sigproxy::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

struct LabelledValue {
  std::string_view labelValue;
  double value;
};

class Exposition {
 public:
  void counter(std::string_view name, std::string_view help, double value);
  void gauge(std::string_view name, std::string_view help, double value);
  // One family with a sample for each value of one label.
  void counter(std::string_view name, std::string_view help, std::string_view label,
               std::span<const LabelledValue> samples);
  // An info family: one gauge sample of value 1 whose labels (name, value pairs) carry the facts.
  void info(std::string_view name, std::string_view help,
            std::span<const std::pair<std::string_view, std::string_view>> labels);
  // `buckets` are the counts of each bucket (not cumulative), the last one without an upper
  // bound; `bounds` are the upper bounds in seconds of all but the last.
  void histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                 std::span<const std::uint64_t> buckets, double sum);

  const std::string& text() const { return text_; }

 private:
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, std::string_view label, std::string_view labelValue,
              double value);

  std::string text_;
};

// A sample value as the format writes it: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string formatValue(double value);

}  // namespace sigproxy::metrics
