/*
 * Takes the two key settings out of the environment and turns them into a signing key: both
 * variables are removed, the process is made non-dumpable, then the key text is deciphered and
 * parsed. Failures come back as text. Loading works once per process, since a second call finds
 * the variables gone.
 */
#include "signing/key_settings.hpp"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>

#include "signing/key_text.hpp"

namespace sigproxy::signing {

std::expected<SecretBytes, std::string> takeEnvironmentSecret(std::string_view name) {
  const std::string variable(name);
  char* value = std::getenv(variable.c_str());
  if (value == nullptr) return std::unexpected("missing setting " + variable);
  const std::size_t size = std::strlen(value);
  SecretBytes secret(size);
  std::memcpy(secret.data(), value, size);
  // Comes before unsetenv, which removes the entry but does not clear the bytes it pointed to.
  wipe(value, size);
  ::unsetenv(variable.c_str());
  return secret;
}

std::expected<KeySettings, std::string> takeKeySettingsFromEnvironment() {
  auto cipherPrivateKey = takeEnvironmentSecret(kCipherPrivateKeyVariable);
  auto aesKey = takeEnvironmentSecret(kAesKeyVariable);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Checked only after both have been taken; when both are missing, this error is the one
  // returned.
  if (!cipherPrivateKey) return std::unexpected(std::move(cipherPrivateKey.error()));
  if (!aesKey) return std::unexpected(std::move(aesKey.error()));
  return KeySettings{std::move(*cipherPrivateKey), std::move(*aesKey)};
}

std::expected<SigningKey, std::string> signingKeyFromSettings(const KeySettings& settings) {
  auto keyText = decipherKeyText(settings.cipherPrivateKey.text(), settings.aesKey.text());
  if (!keyText) return std::unexpected(std::move(keyText.error()));
  return parseSigningKey(keyText->text());
}

std::expected<SigningKey, std::string> loadSigningKeyFromEnvironment() {
  auto settings = takeKeySettingsFromEnvironment();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return signingKeyFromSettings(*settings);
}

}  // namespace sigproxy::signing
