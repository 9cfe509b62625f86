#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "signing/secret.hpp"

namespace sigproxy::signing {

// The key text is kept enciphered with AES in CTR mode, counter block starting at 16 zero bytes.
// `aesKey` is the key's raw bytes: 16, 24 or 32 of them.

// Deciphers the hex text `cipherPrivateKey`. The key size is checked before the hex is looked
// at, so with both bad the key error wins. Texts: "invalid key size N", then the hex decoder's.
[[nodiscard]] std::expected<SecretBytes, std::string> decipherKeyText(
    std::string_view cipherPrivateKey, std::string_view aesKey);

// The inverse: the lower-case hex of the enciphered `keyText`.
[[nodiscard]] std::expected<std::string, std::string> encipherKeyText(std::string_view keyText,
                                                                      std::string_view aesKey);

}  // namespace sigproxy::signing
