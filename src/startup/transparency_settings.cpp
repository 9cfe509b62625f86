/*
 * Reads the log's three variables and checks them. The environment reader only gathers views of
 * the values; the parser does the checking and can be called with plain values as well. It has
 * three outcomes: an error text, an empty optional for a log that is off, or filled settings that
 * own copies of the strings.
 */
#include "startup/transparency_settings.hpp"

#include <charconv>
#include <cstdlib>

#include "platform/quote.hpp"
#include "transparency/checkpoint.hpp"

namespace sigproxy::startup {

namespace {

// The name is copied because getenv needs a terminating zero, which a view does not promise. The
// result points into the environment, so it holds only until that variable is changed.
std::optional<std::string_view> environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool unsetOrEmpty(const std::optional<std::string_view>& value) {
  return !value || value->empty();
}

}  // namespace

std::expected<std::optional<TransparencySettings>, std::string> parseTransparencySettings(
    const TransparencySettingValues& values) {
  TransparencySettings settings;
  if (!unsetOrEmpty(values.origin)) {
    if (auto problem = transparency::originProblem(*values.origin))
      return std::unexpected(std::string(kTransparencyOriginVariable) +
                             " must be a name without spaces, '+' or control characters, not " +
                             platform::quotedSnippet(*values.origin) + " (it " + *problem + ")");
    settings.origin = std::string(*values.origin);
  }
  if (!unsetOrEmpty(values.interval)) {
    const std::string_view text = *values.interval;
    std::int64_t ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    const bool digitsOnly = text.find_first_not_of("0123456789") == std::string_view::npos;
    // "1s" parses as 1 but stops before the end, a number too big for 64 bits sets the error and
    // leaves ms at 0, and 86400001 is over the maximum.
    if (!digitsOnly || error != std::errc() || end != text.data() + text.size() || ms < 1 ||
        ms > kMaxCheckpointIntervalMs)
      return std::unexpected(std::string(kTransparencyIntervalVariable) +
                             " must be a decimal number of milliseconds from 1 to " +
                             std::to_string(kMaxCheckpointIntervalMs) + ", not " +
                             platform::quotedSnippet(text));
    settings.interval = std::chrono::milliseconds(ms);
  }
  // Returning only here lets a bad origin or interval be reported even while the log is off.
  if (unsetOrEmpty(values.directory)) return std::optional<TransparencySettings>();
  settings.directory = std::string(*values.directory);
  return std::optional<TransparencySettings>(std::move(settings));
}

std::expected<std::optional<TransparencySettings>, std::string>
readTransparencySettingsFromEnvironment() {
  return parseTransparencySettings({.directory = environmentValue(kTransparencyLogVariable),
                                    .origin = environmentValue(kTransparencyOriginVariable),
                                    .interval = environmentValue(kTransparencyIntervalVariable)});
}

}  // namespace sigproxy::startup
