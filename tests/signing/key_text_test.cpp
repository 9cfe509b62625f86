/*
 * Checks the step between the stored setting and the key text: hex decoding followed by AES in CTR
 * mode, in both directions. Known answers cover the successful path, and a table fixes which error
 * wins when the input has several faults.
 */
#include "signing/key_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "vectors.hpp"

namespace sigproxy::signing {
namespace {

const std::string kKey32 = "0123456789abcdef0123456789abcdef";

std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(KeyText, DeciphersTheKnownSettingsForEachAesSize) {
  const auto vectors = testdata::readVectors("key-settings.json");
  // Without this count, a file with no entries would let the loop pass having checked nothing.
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    const std::string& cipher = v.at("CipherPrivateKey");
    for (const std::string& setting : {cipher, upper(cipher)}) {
      auto keyText = decipherKeyText(setting, v.at("key"));
      ASSERT_TRUE(keyText.has_value()) << "AES key of " << v.at("key").size() << " bytes";
      EXPECT_TRUE(keyText->text() == v.at("key_text"));
    }
    // CTR is its own inverse, and the setting comes back in lower case.
    EXPECT_TRUE(encipherKeyText(v.at("key_text"), v.at("key")) == cipher);
  }
}

// No cipher text is a success with nothing in it; rejecting an empty key is left to whoever parses
// the text.
TEST(KeyText, EmptySettingGivesAnEmptyKeyText) {
  auto keyText = decipherKeyText("", kKey32);
  ASSERT_TRUE(keyText.has_value());
  EXPECT_TRUE(keyText->empty());
}

// The key size is checked before the hex, and a bad character is reported before an odd length:
// 126 digits plus "g" make 127 characters, yet the error names the 'g'.
TEST(KeyText, FailuresInTheirOrder) {
  const std::string valid128(128, 'a');
  const struct {
    std::string cipher;
    std::string key;
    std::string text;
  } cases[] = {
      {valid128, std::string(31, 'k'), "invalid key size 31"},
      {valid128, "", "invalid key size 0"},
      {valid128, std::string(33, 'k'), "invalid key size 33"},
      {"0x" + valid128, std::string(31, 'k'), "invalid key size 31"},  // the key is checked first
      {"0x" + valid128.substr(2), kKey32, "invalid byte: U+0078 'x'"},
      {valid128.substr(1), kKey32, "odd length hex string"},
      {valid128.substr(2) + "g", kKey32, "invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto keyText = decipherKeyText(c.cipher, c.key);
    ASSERT_FALSE(keyText.has_value()) << c.text;
    EXPECT_EQ(keyText.error(), c.text);
  }
  // Enciphering checks the key size as well, here the 5 bytes of "short".
  EXPECT_EQ(encipherKeyText("x", "short").error(), "invalid key size 5");
}

}  // namespace
}  // namespace sigproxy::signing
