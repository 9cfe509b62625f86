/*
 * Produces the signer for the process, either around a key held in memory or from a PKCS#11 token,
 * and tests a signer by having it sign a fixed message. loadSignerFromEnvironment takes the token
 * route as soon as one token setting is present, and refuses key settings beside it. A token
 * signer must pass testSignature before it is handed out, while a key signer is returned without
 * that test.
 */
#include "signing/key_source.hpp"

#include <secp256k1_recovery.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "signing/address.hpp"
#include "signing/context.hpp"
#include "signing/key_settings.hpp"
#include "signing/token/token_signer.hpp"

namespace sigproxy::signing {

namespace {

// An empty value counts as set, because getenv returns null only for an absent variable.
bool keySettingsSet() {
  return std::getenv(std::string(kCipherPrivateKeyVariable).c_str()) != nullptr ||
         std::getenv(std::string(kAesKeyVariable).c_str()) != nullptr;
}

}  // namespace

std::expected<std::string, std::string> testSignature(const Signer& signer) {
  const Hash32 hash = signedMessageHash("sigproxy start-up signature");
  // Stays empty until the completion handler runs, which tells a signature that never finished
  // from one that failed. Declared before the loop, it outlives the handler that refers to it.
  std::optional<SignResult> result;
  asio::io_context loop;
  asio::co_spawn(loop, signer.sign(hash), [&result](std::exception_ptr, SignResult signed_) {
    result = std::move(signed_);
  });
  // Blocks the calling thread until the coroutine has no work left.
  loop.run();
  if (!result) return std::unexpected(std::string("the test signature did not finish"));
  if (!*result) return std::unexpected("the test signature failed: " + result->error());

  const secp256k1_context* context = signingContext();
  const Signature& signature = **result;
  secp256k1_ecdsa_recoverable_signature recoverable;
  secp256k1_pubkey recovered;
  // Bytes 0 to 63 hold r and s, byte 64 the recovery id. The key computed from them and the hash
  // must equal the one the signer reports.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context, &recoverable, signature.data(),
                                                          signature[64]) != 1 ||
      secp256k1_ecdsa_recover(context, &recovered, &recoverable, hash.data()) != 1 ||
      secp256k1_ec_pubkey_cmp(context, &recovered, &signer.publicKey()) != 0)
    return std::unexpected(std::string("the test signature does not recover the signer's key"));
  return checksummedAddress(recovered);
}

std::expected<LoadedSigner, std::string> loadSignerFromEnvironment() {
  const bool token = anyTokenSettingSet();
  if (!token) {
    auto key = loadSigningKeyFromEnvironment();
    if (!key) return std::unexpected(std::move(key.error()));
    return LoadedSigner{std::make_unique<KeySigner>(std::move(*key)), {}};
  }
  // The PIN and a token session live in this process from here on.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (keySettingsSet()) {
    [[maybe_unused]] auto wiped = takeKeySettingsFromEnvironment();
    return std::unexpected(
        std::string("both the key settings (CipherPrivateKey, key) and the token settings "
                    "(SIGPROXY_PKCS11_*) are set: give the signing key one way only"));
  }
  auto settings = readTokenSettingsFromEnvironment();
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Built before the settings are moved into open().
  const std::string description = "key " + settings->keyDescription();
  auto signer = TokenSigner::open(std::move(*settings));
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto address = testSignature(**signer);
  if (!address) return std::unexpected(std::move(address.error()));
  return LoadedSigner{std::move(*signer),
                      "signer " + *address + " (PKCS#11 token, " + description + ")\n"};
}

}  // namespace sigproxy::signing
