// Key decoding: the enciphered key text and the key text itself. The first input byte picks what
// is decoded: odd, the rest is an AES key length byte, that many key bytes and the enciphered hex;
// even, the rest is key text for the key parser directly.
//
// Properties: a text that deciphers enciphers back to the same hex (lower-cased); a key that
// parses is its text's bytes, its errors are the fixed texts that name nothing of the key, and it
// signs so that the signature recovers its public key.

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "signing/context.hpp"
#include "signing/hex.hpp"
#include "signing/key_text.hpp"
#include "signing/signing_key.hpp"

namespace {

using namespace sigproxy;

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::array<std::uint8_t, 33> compressed(const secp256k1_pubkey& key) {
  std::array<std::uint8_t, 33> out{};
  std::size_t length = out.size();
  secp256k1_ec_pubkey_serialize(signing::signingContext(), out.data(), &length, &key,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

void checkSigns(const signing::SigningKey& key) {
  const secp256k1_context* context = signing::signingContext();
  std::array<std::uint8_t, 32> hash{};
  hash[0] = 0x5a;
  hash[31] = 0xa5;
  const auto signature = signing::signHash(hash, key);
  fuzz::require(signature.has_value(), "key: a parsed key does not sign");
  fuzz::require((*signature)[64] <= 1, "key: recovery id is not 0 or 1");

  secp256k1_ecdsa_recoverable_signature recoverable;
  fuzz::require(secp256k1_ecdsa_recoverable_signature_parse_compact(
                    context, &recoverable, signature->data(), (*signature)[64]) == 1,
                "key: signature does not parse");
  secp256k1_pubkey recovered;
  fuzz::require(secp256k1_ecdsa_recover(context, &recovered, &recoverable, hash.data()) == 1,
                "key: signature recovers no key");
  fuzz::require(compressed(recovered) == compressed(key.publicKey()),
                "key: signature recovers another key");

  secp256k1_ecdsa_signature plain;
  secp256k1_ecdsa_recoverable_signature_convert(context, &plain, &recoverable);
  fuzz::require(secp256k1_ecdsa_signature_normalize(context, nullptr, &plain) == 0,
                "key: s is in the high half");
}

void checkKeyText(std::string_view keyText) {
  const auto key = signing::parseSigningKey(keyText);
  if (!key) {
    constexpr std::string_view kTexts[] = {
        "invalid hex character in private key",  "invalid hex data for private key",
        "invalid length, need 256 bits",         "invalid private key, >=N",
        "invalid private key, zero or negative", "invalid private key",
    };
    fuzz::require(std::ranges::find(kTexts, key.error()) != std::end(kTexts),
                  "key: an error text outside the fixed ones");
    return;
  }
  fuzz::require(signing::hexEncode(key->scalar()) == lowerCase(keyText),
                "key: scalar is not the bytes of the key text");
  checkSigns(*key);
}

void checkEnciphered(std::string_view input) {
  if (input.empty()) return;
  const std::size_t keySize = static_cast<unsigned char>(input[0]) % 40;
  input.remove_prefix(1);
  if (input.size() < keySize) return;
  const std::string_view aesKey = input.substr(0, keySize);
  const std::string_view cipherHex = input.substr(keySize);

  const auto keyText = signing::decipherKeyText(cipherHex, aesKey);
  const bool sizeOk = keySize == 16 || keySize == 24 || keySize == 32;
  if (!keyText) {
    if (!sizeOk)
      fuzz::require(keyText.error() == "invalid key size " + std::to_string(keySize),
                    "key: a bad AES key size is not the error");
    return;
  }
  fuzz::require(sizeOk, "key: deciphered with a bad AES key size");
  fuzz::require(keyText->size() == cipherHex.size() / 2, "key: deciphered to another length");
  const auto again = signing::encipherKeyText(keyText->text(), aesKey);
  fuzz::require(again && *again == lowerCase(cipherHex),
                "key: enciphering the deciphered text gives other hex");
  checkKeyText(keyText->text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::asText(data + 1, size - 1);
  if ((data[0] & 1) != 0) {
    checkEnciphered(rest);
  } else {
    checkKeyText(rest);
  }
  return 0;
}
