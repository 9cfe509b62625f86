/*
 * Chooses where the signing key comes from and returns a ready signer or the text of a fatal
 * error. Without token settings the key is loaded from the environment; with them the token is
 * opened and must produce a test signature first. Setting both is an error.
 */
#include "startup/signer_source.hpp"

#include <sys/prctl.h>

#include <cstdlib>

#include "signing/key_settings.hpp"
#include "signing/test_signature.hpp"
#include "signing/token/token_signer.hpp"

namespace sigproxy::startup {

namespace {

// Tests presence, not content: a variable set to an empty value counts as set.
bool keySettingsSet() {
  return std::getenv(std::string(signing::kCipherPrivateKeyVariable).c_str()) != nullptr ||
         std::getenv(std::string(signing::kAesKeyVariable).c_str()) != nullptr;
}

}  // namespace

std::expected<LoadedSigner, std::string> loadSignerFromEnvironment() {
  const bool token = signing::anyTokenSettingSet();
  if (!token) {
    auto key = signing::loadSigningKeyFromEnvironment();
    if (!key) return std::unexpected(std::move(key.error()));
    return LoadedSigner{std::make_unique<signing::KeySigner>(std::move(*key)), {}};
  }
  // The PIN and a token session live in this process from here on.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (keySettingsSet()) {
    // Called for its effect on the environment; the result is dropped because start-up fails
    // either way.
    [[maybe_unused]] auto wiped = signing::takeKeySettingsFromEnvironment();
    return std::unexpected(
        std::string("both the key settings (CipherPrivateKey, key) and the token settings "
                    "(SIGPROXY_PKCS11_*) are set: give the signing key one way only"));
  }
  auto settings = signing::readTokenSettingsFromEnvironment();
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Taken now, because the settings are moved into the signer on the next line.
  const std::string description = "key " + settings->keyDescription();
  auto signer = signing::TokenSigner::open(std::move(*settings));
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto address = signing::testSignature(**signer);
  if (!address) return std::unexpected(std::move(address.error()));
  return LoadedSigner{std::move(*signer),
                      "signer " + *address + " (PKCS#11 token, " + description + ")\n"};
}

}  // namespace sigproxy::startup
