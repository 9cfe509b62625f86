/*
 * Checks that the signing key is loaded from two environment settings, that their bytes are wiped
 * on success and on failure, and that errors have fixed texts. The fixture owns the environment
 * entries, so a test can keep pointers into them and inspect the bytes after the load. The last
 * test skips the environment and passes settings directly.
 */
#include "signing/key_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "signing/hex.hpp"
#include "vectors.hpp"

namespace sigproxy::signing {
namespace {

const std::string kCipherPrivateKey =
    "4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3ff42903023326e69de1cb0b929a8"
    "61636795753b648dbf3df9a0f43984ceb16b";
// The 32 characters are the key bytes themselves, not hex for 16 bytes: with one removed, the
// error below speaks of size 31.
const std::string kAesKey = "0123456789abcdef0123456789abcdef";

// putenv keeps the caller's buffer as the environment entry, so the test can look at the very
// bytes the environment held after the settings were taken.
class KeySettingsTest : public ::testing::Test {
 protected:
  // The environment may still point into the fixture's strings, so the entries must be removed
  // before those strings are destroyed.
  void TearDown() override {
    ::unsetenv("CipherPrivateKey");
    ::unsetenv("key");
  }
  char* put(std::string& entry) {
    ::putenv(entry.data());
    // Returns the start of the value, just past the first equals sign. The pointer holds only
    // while the entry string is neither resized nor destroyed.
    return entry.data() + entry.find('=') + 1;
  }
  std::string cipherEntry_ = "CipherPrivateKey=" + kCipherPrivateKey;
  std::string keyEntry_ = "key=" + kAesKey;
};

// The caller passes the original length, since a wiped value can no longer tell its own.
bool allZero(const char* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](char c) { return c == '\0'; });
}

TEST_F(KeySettingsTest, LoadsTheKeyAndWipesTheEnvironment) {
  char* cipherValue = put(cipherEntry_);
  char* keyValue = put(keyEntry_);

  auto key = loadSigningKeyFromEnvironment();
  ASSERT_TRUE(key.has_value()) << key.error();
  // EXPECT_TRUE around the comparison keeps the key's digits out of a failure message, where
  // EXPECT_EQ would print them.
  EXPECT_TRUE(hexEncode(key->scalar()) == std::string(64, '1'));

  EXPECT_TRUE(allZero(cipherValue, kCipherPrivateKey.size()));
  EXPECT_TRUE(allZero(keyValue, kAesKey.size()));
  // Wiping alone would leave an empty value that getenv still finds; null shows that the entry
  // itself is gone.
  EXPECT_EQ(std::getenv("CipherPrivateKey"), nullptr);
  EXPECT_EQ(std::getenv("key"), nullptr);
}

TEST_F(KeySettingsTest, MissingSettingIsNamedAndThePresentOneIsWipedAnyway) {
  char* keyValue = put(keyEntry_);
  auto key = loadSigningKeyFromEnvironment();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "missing setting CipherPrivateKey");
  EXPECT_TRUE(allZero(keyValue, kAesKey.size()));

  // The first load already removed the AES key, so now only the cipher text is set and the other
  // name is reported.
  put(cipherEntry_);
  EXPECT_EQ(loadSigningKeyFromEnvironment().error(), "missing setting key");
}

TEST_F(KeySettingsTest, FailuresCarryNoKeyMaterial) {
  const struct {
    std::string cipher;
    std::string aesKey;
    std::string text;
  } cases[] = {
      {kCipherPrivateKey, kAesKey.substr(1), "invalid key size 31"},
      {"0x" + kCipherPrivateKey.substr(2), kAesKey, "invalid byte: U+0078 'x'"},
      // A wrong AES key of a valid size deciphers to bytes that are not a key text.
      {kCipherPrivateKey, std::string(32, 'w'), "invalid hex character in private key"},
      {"", kAesKey, "invalid length, need 256 bits"},
  };
  // The buffers get their exact sizes up front and the copy adds no terminator, so the size the
  // code sees is the size in the row.
  for (const auto& c : cases) {
    KeySettings settings{SecretBytes(c.cipher.size()), SecretBytes(c.aesKey.size())};
    std::memcpy(settings.cipherPrivateKey.data(), c.cipher.data(), c.cipher.size());
    std::memcpy(settings.aesKey.data(), c.aesKey.data(), c.aesKey.size());
    auto key = signingKeyFromSettings(settings);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error(), c.text);
  }
}

}  // namespace
}  // namespace sigproxy::signing
