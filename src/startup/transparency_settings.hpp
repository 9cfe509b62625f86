#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::startup {

inline constexpr std::string_view kTransparencyLogVariable = "SIGPROXY_TRANSPARENCY_LOG";
inline constexpr std::string_view kTransparencyOriginVariable = "SIGPROXY_TRANSPARENCY_ORIGIN";
inline constexpr std::string_view kTransparencyIntervalVariable =
    "SIGPROXY_TRANSPARENCY_INTERVAL_MS";
inline constexpr std::chrono::milliseconds kDefaultCheckpointInterval{1000};
inline constexpr std::int64_t kMaxCheckpointIntervalMs = 86'400'000;  // a day

// The transparency log's settings, when it is on.
struct TransparencySettings {
  std::string directory;
  std::optional<std::string> origin;  // nothing: the default, from the signer's address
  std::chrono::milliseconds interval = kDefaultCheckpointInterval;
};

struct TransparencySettingValues {
  std::optional<std::string_view> directory = std::nullopt;
  std::optional<std::string_view> origin = std::nullopt;
  std::optional<std::string_view> interval = std::nullopt;
};

// Nothing when the log is off (its directory unset or empty). The origin and the interval are
// checked whether it is on or off; unset or empty leaves each at its default. Errors name the
// variable and quote its value:
//   SIGPROXY_TRANSPARENCY_ORIGIN must be a name without spaces, '+' or control characters, not
//   "a b" (it holds a space)
//   SIGPROXY_TRANSPARENCY_INTERVAL_MS must be a decimal number of milliseconds from 1 to
//   86400000, not "1s"
[[nodiscard]] std::expected<std::optional<TransparencySettings>, std::string>
parseTransparencySettings(const TransparencySettingValues& values);

// The same, from the environment.
[[nodiscard]] std::expected<std::optional<TransparencySettings>, std::string>
readTransparencySettingsFromEnvironment();

}  // namespace sigproxy::startup
