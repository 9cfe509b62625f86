/*
 * Builds error texts by testing whether a value would have an acceptable form once a usual slip is
 * undone. The two functions for malformed settings share likelySlip, each giving it its own test
 * of form, and fall back to stating the expected form when no slip explains the error.
 * explainKeyTextError looks at the length alone.
 */
#include "keytool/settings_diagnosis.hpp"

#include <optional>

#include "platform/text.hpp"

namespace sigproxy::keytool {

namespace {

// 64 bytes at two hex digits each.
constexpr std::size_t kCipherPrivateKeyDigits = 128;

bool isQuote(char c) {
  return c == '\'' || c == '"';
}

bool isAesKeySize(std::size_t size) {
  return size == 16 || size == 24 || size == 32;
}

// Blanks around a pasted setting, line ends included.
constexpr std::string_view kBlanks = " \t\r\n";

// The size test keeps a lone quote from counting as both ends, and the size() - 2 in likelySlip
// from wrapping below zero.
bool isWrappedInQuotes(std::string_view value) {
  return value.size() >= 2 && isQuote(value.front()) && value.back() == value.front();
}

// The slip that most likely spoiled a value, told as a cause; `fits` says whether the value
// without that slip has an acceptable form.
template <typename Fits>
std::optional<std::string> likelySlip(std::string_view name, std::string_view value, Fits fits) {
  std::string_view trimmed = platform::trimmed(value, kBlanks);
  if (isWrappedInQuotes(trimmed)) {
    std::string_view inner = platform::trimmed(trimmed.substr(1, trimmed.size() - 2), kBlanks);
    // Quotes are blamed only if removing them gives a good form: a 32-byte key in quotes arrives
    // as 34 bytes, and the inner 32 fit. Otherwise blanks are still tried below.
    if (fits(inner))
      return std::string(name) +
             " is wrapped in quotes that became part of the value (docker run --env-file and "
             "kubectl --from-env-file keep them; a shell and systemd's EnvironmentFile take them "
             "off): remove them";
  }
  // Equal sizes mean that nothing was trimmed, so blanks cannot be the cause.
  if (trimmed.size() != value.size() && fits(trimmed))
    return std::string(name) +
           " begins or ends with a blank or a line ending (a file saved with Windows line "
           "endings, or a copy and paste that took a space along): remove it";
  return std::nullopt;
}

}  // namespace

std::string explainAesKeyError(std::string_view variable, std::string_view aesKey,
                               std::string_view error) {
  // The size is the whole test because any bytes can form an AES key.
  auto slip =
      likelySlip(variable, aesKey, [](std::string_view v) { return isAesKeySize(v.size()); });
  std::string text = std::string(variable) + ": " + std::string(error);
  if (slip) return text + "; " + *slip;
  return text + " (the AES key is the raw bytes of the value: 16, 24 or 32 of them)";
}

std::string explainCipherPrivateKeyError(std::string_view cipherPrivateKey,
                                         std::string_view error) {
  const auto isDigits = [](std::string_view v) {
    return v.size() == kCipherPrivateKeyDigits &&
           v.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  };
  std::string text = "CipherPrivateKey: " + std::string(error);
  if (auto slip = likelySlip("CipherPrivateKey", cipherPrivateKey, isDigits))
    return text + "; " + *slip;
  // Reached when neither quotes nor blanks alone explain the error; trimming here finds the prefix
  // behind leading blanks too.
  std::string_view trimmed = platform::trimmed(cipherPrivateKey, kBlanks);
  if (trimmed.starts_with("0x") || trimmed.starts_with("0X"))
    return text + "; CipherPrivateKey takes its hex digits without a 0x prefix: remove it";
  return text + " (CipherPrivateKey is " + std::to_string(kCipherPrivateKeyDigits) +
         " hex digits, as sigproxy-key new prints it)";
}

std::string explainKeyTextError(std::string_view cipherPrivateKey, std::string_view error) {
  // Length comes first: 126 digits are reported as cut short or added to, and the AES key is
  // blamed only at the full 128.
  if (cipherPrivateKey.size() != kCipherPrivateKeyDigits)
    return "CipherPrivateKey has " + std::to_string(cipherPrivateKey.size()) +
           " hex digits, but an enciphered signing key has " +
           std::to_string(kCipherPrivateKeyDigits) + " (" + std::string(error) +
           "): it was cut short or has something added";
  return "the AES key in key does not decipher CipherPrivateKey (what it gives is not a key "
         "text: " +
         std::string(error) +
         "); the settings were most likely made under another AES key, or the two come from "
         "different settings";
}

}  // namespace sigproxy::keytool
