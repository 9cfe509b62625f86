#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "signing/secret.hpp"
#include "signing/token/pkcs11.hpp"

namespace sigproxy::signing {

// The settings of a signing key kept in a PKCS#11 token, read from the environment.
inline constexpr std::string_view kTokenModuleVariable = "SIGPROXY_PKCS11_MODULE";
inline constexpr std::string_view kTokenLabelVariable = "SIGPROXY_PKCS11_TOKEN";
inline constexpr std::string_view kTokenSlotVariable = "SIGPROXY_PKCS11_SLOT";
inline constexpr std::string_view kKeyLabelVariable = "SIGPROXY_PKCS11_KEY_LABEL";
inline constexpr std::string_view kKeyIdVariable = "SIGPROXY_PKCS11_KEY_ID";
inline constexpr std::string_view kPinFileVariable = "SIGPROXY_PKCS11_PIN_FILE";
inline constexpr std::string_view kSessionsVariable = "SIGPROXY_PKCS11_SESSIONS";

inline constexpr unsigned kDefaultTokenSessions = 4;
inline constexpr unsigned kMaxTokenSessions = 64;

struct TokenSettings {
  std::string modulePath;
  pkcs11::TokenLocator token;
  // The key is found by its label, its id or both; the id is given as hex text.
  std::string keyLabel;
  std::vector<std::uint8_t> keyId;
  // Read from the PIN file; the file's path is never the PIN itself, so it may be logged.
  SecretBytes pin;
  unsigned sessions = kDefaultTokenSessions;

  // `labelled "name"`, `with id 01` or both, for messages.
  std::string keyDescription() const;
};

// True when any of the variables above is set, even to the empty text.
bool anyTokenSettingSet();

// Reads and checks the settings; the PIN comes from the file the settings name, with one line
// ending at its end dropped. Texts name variables and paths, never the PIN.
[[nodiscard]] std::expected<TokenSettings, std::string> readTokenSettingsFromEnvironment();

}  // namespace sigproxy::signing
