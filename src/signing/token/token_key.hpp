#pragma once

// The signing key's two objects in a token: the private key, which never leaves it, and the
// public key, which the signer needs to find the recovery id of each signature.

#include <secp256k1.h>

#include <expected>
#include <memory>
#include <string>

#include "signing/signing_key.hpp"
#include "signing/token/pkcs11.hpp"
#include "signing/token/token_settings.hpp"

namespace sigproxy::signing {

struct TokenKey {
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  secp256k1_pubkey publicKey;
};

// A session with the token of the settings, its user logged in.
pkcs11::Result<pkcs11::Session> openTokenSession(
    const std::shared_ptr<const pkcs11::Module>& module, CK_SLOT_ID slot,
    const TokenSettings& settings, bool readWrite = false);

// The one secp256k1 key pair that the settings' label and id name.
pkcs11::Result<TokenKey> findTokenKey(pkcs11::Session& session, const TokenSettings& settings);

// Makes a fresh secp256k1 key pair in the token, the private key not extractable, and returns
// its public key. Refused when a key of the same label or id is there already.
pkcs11::Result<secp256k1_pubkey> generateTokenKey(pkcs11::Session& session,
                                                  const TokenSettings& settings);

// Stores an existing key in the token as such a pair: the same key, the same address.
pkcs11::Result<void> importTokenKey(pkcs11::Session& session, const TokenSettings& settings,
                                    const SigningKey& key);

}  // namespace sigproxy::signing
