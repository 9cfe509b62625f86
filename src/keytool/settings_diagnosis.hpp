#pragma once

#include <string>
#include <string_view>

namespace sigproxy::keytool {

// Turns the terse texts of the key layer into what an operator can act on. The settings are
// looked at only for the usual slips (quotes kept around a value, blanks or a line ending, a 0x
// prefix); no text made here shows a character of a setting.

// `variable` names the setting that holds the AES key (key or NEW_KEY); `error` is the key
// layer's text for it, e.g. "invalid key size 34".
std::string explainAesKeyError(std::string_view variable, std::string_view aesKey,
                               std::string_view error);

// `error` is the hex decoder's text for CipherPrivateKey.
std::string explainCipherPrivateKeyError(std::string_view cipherPrivateKey, std::string_view error);

// `error` is the text of a deciphered key text that is not a signing key: with well-formed
// settings that means the AES key is not the one CipherPrivateKey was made under.
std::string explainKeyTextError(std::string_view cipherPrivateKey, std::string_view error);

}  // namespace sigproxy::keytool
