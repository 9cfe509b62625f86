#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "signing/secret.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::signing {

// The two key settings, read from the environment variables of the same names:
// `CipherPrivateKey` (hex text of the enciphered key text) and `key` (the AES key's raw bytes).
struct KeySettings {
  SecretBytes cipherPrivateKey;
  SecretBytes aesKey;
};

inline constexpr std::string_view kCipherPrivateKeyVariable = "CipherPrivateKey";
inline constexpr std::string_view kAesKeyVariable = "key";

// Takes one variable out of the environment: copies its value, overwrites the value's bytes
// where the environment keeps them (so /proc/self/environ no longer shows it) and unsets it.
// Error: "missing setting NAME".
[[nodiscard]] std::expected<SecretBytes, std::string> takeEnvironmentSecret(std::string_view name);

// Takes both settings, whichever of them is missing (the one present is wiped all the same),
// and makes the process non-dumpable so no core file or debugger attach can read the key.
[[nodiscard]] std::expected<KeySettings, std::string> takeKeySettingsFromEnvironment();

// Deciphers and parses. Error texts name no key material.
[[nodiscard]] std::expected<SigningKey, std::string> signingKeyFromSettings(
    const KeySettings& settings);

// What start-up calls: the signing key from the environment, or the text of the fatal error.
[[nodiscard]] std::expected<SigningKey, std::string> loadSigningKeyFromEnvironment();

}  // namespace sigproxy::signing
