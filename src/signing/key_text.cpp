/*
 * Turns key text into AES-CTR hex and back. Both directions check the key size, then run the same
 * key stream step; they differ in which side is hex. Deciphering decodes first and enciphering
 * encodes last, so 64 characters of key text become 64 enciphered bytes and 128 hex digits.
 */
#include "signing/key_text.hpp"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <array>
#include <cstdint>
#include <vector>

#include "signing/hex.hpp"

namespace sigproxy::signing {

namespace {

// The sizes of AES-128, AES-192 and AES-256. Crypto++ throws on another key length, so callers
// test this before applyKeyStream.
bool isAesKeySize(std::size_t size) {
  return size == 16 || size == 24 || size == 32;
}

std::string keySizeError(std::size_t size) {
  return "invalid key size " + std::to_string(size);
}

// CTR is its own inverse: the same XOR of the key stream both ways. Crypto++ counts the whole
// 16-byte block as one big-endian integer, as the stored settings expect.
void applyKeyStream(std::string_view aesKey, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t size) {
  const std::array<CryptoPP::byte, CryptoPP::AES::BLOCKSIZE> counter{};
  CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption ctr;
  ctr.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(aesKey.data()), aesKey.size(),
                   counter.data(), counter.size());
  // Empty input is skipped, as its pointers may be null.
  if (size > 0) ctr.ProcessData(out, in, size);
}

}  // namespace

std::expected<SecretBytes, std::string> decipherKeyText(std::string_view cipherPrivateKey,
                                                        std::string_view aesKey) {
  if (!isAesKeySize(aesKey.size())) return std::unexpected(keySizeError(aesKey.size()));
  // Two digits make one byte, so 128 digits need 64.
  std::vector<std::uint8_t> enciphered(cipherPrivateKey.size() / 2);
  auto decoded = hexDecodeTo(cipherPrivateKey, enciphered);
  if (!decoded) return std::unexpected(hexErrorText(decoded.error()));
  // The deciphered text is written straight into a block that is wiped on destruction.
  SecretBytes keyText(enciphered.size());
  applyKeyStream(aesKey, enciphered.data(), keyText.data(), enciphered.size());
  return keyText;
}

std::expected<std::string, std::string> encipherKeyText(std::string_view keyText,
                                                        std::string_view aesKey) {
  if (!isAesKeySize(aesKey.size())) return std::unexpected(keySizeError(aesKey.size()));
  std::vector<std::uint8_t> enciphered(keyText.size());
  applyKeyStream(aesKey, reinterpret_cast<const std::uint8_t*>(keyText.data()), enciphered.data(),
                 keyText.size());
  return hexEncode(enciphered);
}

}  // namespace sigproxy::signing
