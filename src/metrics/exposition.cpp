/*
 * Builds a metrics page in the Prometheus text format by appending to text_. Each counter, gauge,
 * info or histogram call writes the HELP and TYPE lines of one family and then its samples, so a
 * metric needs a single call with all its samples. Help texts and label values are escaped on the
 * way; metric and label names go out as given and must already be valid.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace sigproxy::metrics {

namespace {

// HELP texts escape backslashes and line feeds; label values double quotes as well.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  // One pass over the input, so the backslashes added here are not escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string formatValue(double value) {
  // to_chars would spell these nan and inf, so the format's own spellings are written first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Room for ordinary values, but 1e300 has 301 digits in plain decimal: the first conversion then
  // fails and the second writes 1e+300 from the start of the buffer.
  char buffer[64];
  // The shortest plain decimal that reads back as the same double; whole numbers have no
  // fraction.
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // Too long in plain decimal: the exponent form then.
  if (error != std::errc()) end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

void Exposition::family(std::string_view name, std::string_view help, std::string_view type) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::sample(std::string_view name, std::string_view label, std::string_view labelValue,
                        double value) {
  text_ += name;
  // An empty label name means a sample without braces.
  if (!label.empty()) {
    text_ += '{';
    text_ += label;
    text_ += "=\"";
    appendEscaped(text_, labelValue, true);
    text_ += "\"}";
  }
  text_ += ' ';
  text_ += formatValue(value);
  text_ += '\n';
}

void Exposition::counter(std::string_view name, std::string_view help, double value) {
  family(name, help, "counter");
  sample(name, {}, {}, value);
}

void Exposition::gauge(std::string_view name, std::string_view help, double value) {
  family(name, help, "gauge");
  sample(name, {}, {}, value);
}

void Exposition::counter(std::string_view name, std::string_view help, std::string_view label,
                         std::span<const LabelledValue> samples) {
  family(name, help, "counter");
  for (const LabelledValue& s : samples) sample(name, label, s.labelValue, s.value);
}

// The facts are in the labels and the value is always 1; the type is gauge because the text format
// has no info type.
void Exposition::info(std::string_view name, std::string_view help,
                      std::span<const std::pair<std::string_view, std::string_view>> labels) {
  family(name, help, "gauge");
  text_ += name;
  text_ += '{';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text_ += ',';
    text_ += labels[i].first;
    text_ += "=\"";
    appendEscaped(text_, labels[i].second, true);
    text_ += '"';
  }
  text_ += "} 1\n";
}

// Expects separate counts per bucket, one more than there are bounds, and writes them
// cumulatively. With bounds 0.1 and 0.5, buckets of 2, 3 and 1 come out as 2, 5 and, under +Inf,
// 6.
void Exposition::histogram(std::string_view name, std::string_view help,
                           std::span<const double> bounds, std::span<const std::uint64_t> buckets,
                           double sum) {
  family(name, help, "histogram");
  const std::string bucketName = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    cumulative += buckets[i];
    const std::string bound = i < bounds.size() ? formatValue(bounds[i]) : "+Inf";
    sample(bucketName, "le", bound, static_cast<double>(cumulative));
  }
  sample(std::string(name) + "_sum", {}, {}, sum);
  // Taken from the running total, so it equals the last bucket written even if the buckets were
  // read while threads were counting.
  sample(std::string(name) + "_count", {}, {}, static_cast<double>(cumulative));
}

}  // namespace sigproxy::metrics
