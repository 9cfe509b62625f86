/*
 * Checks how token settings are read from environment variables and a PIN file. The fixture writes
 * a PIN file for each test, and apply() replaces the token variables with a working set plus the
 * case's changes, so that a refused case differs from a valid setup in one variable. The
 * environment belongs to the whole process, which is why it is cleared before each set is applied
 * and again after the test.
 */
#include "signing/token/token_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace sigproxy::signing {
namespace {

namespace fs = std::filesystem;

using Settings = std::map<std::string, std::optional<std::string>>;

// Sets exactly the given token variables for one case and removes them afterwards.
class TokenSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing, and removing,
    // one another's PIN file.
    pinFile_ = fs::temp_directory_path() / ("sigproxy-pin-" + std::to_string(::getpid()));
    write(pinFile_, "1234\r\n");
  }
  void TearDown() override {
    clear();
    fs::remove(pinFile_);
  }
  static void write(const fs::path& path, std::string_view contents) {
    // The stream is a temporary, so it is flushed and closed by the end of this statement and the
    // file can be read right after.
    std::ofstream(path, std::ios::binary) << contents;
  }
  static void clear() {
    // unsetenv needs a terminated string, which a string_view does not promise, hence the copy of
    // each name.
    for (std::string_view name :
         {kTokenModuleVariable, kTokenLabelVariable, kTokenSlotVariable, kKeyLabelVariable,
          kKeyIdVariable, kPinFileVariable, kSessionsVariable})
      ::unsetenv(std::string(name).c_str());
  }
  // A working set of settings with the case's changes; nullopt removes a variable.
  void apply(const Settings& changes) const {
    // Without this, a variable set by the previous case but not in the working set, such as the
    // slot, would leak into this one.
    clear();
    Settings all = {{std::string(kTokenModuleVariable), "module.so"},
                    {std::string(kTokenLabelVariable), "token"},
                    {std::string(kKeyLabelVariable), "key"},
                    {std::string(kPinFileVariable), pinFile_.string()}};
    // A change overwrites the default of the same name or adds a new entry. A nullopt entry is
    // then skipped below and stays unset after the clear().
    for (const auto& [name, value] : changes) all[name] = value;
    for (const auto& [name, value] : all)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  fs::path pinFile_;
};

TEST_F(TokenSettingsTest, ReadsTheSettingsAndThePinWithoutItsLineEnding) {
  // The label from the working set stays in place, so this also covers a token and a key that are
  // each given by label and by number or id.
  apply({{std::string(kTokenSlotVariable), "0x10"},
         {std::string(kKeyIdVariable), "0A1b"},
         {std::string(kSessionsVariable), "2"}});
  ASSERT_TRUE(anyTokenSettingSet());
  auto settings = readTokenSettingsFromEnvironment();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->modulePath, "module.so");
  EXPECT_EQ(settings->token.label, "token");
  EXPECT_EQ(settings->token.slot, 16u);
  // Either letter case is read, and the description below prints the id in lower case: "0A1b"
  // becomes 0a1b.
  EXPECT_EQ(settings->keyId, (std::vector<std::uint8_t>{0x0A, 0x1B}));
  EXPECT_EQ(settings->sessions, 2u);
  EXPECT_EQ(settings->pin.text(), "1234");
  EXPECT_EQ(settings->keyDescription(), "labelled \"key\" with id 0a1b");

  clear();
  EXPECT_FALSE(anyTokenSettingSet());
}

TEST_F(TokenSettingsTest, RefusesMissingAndMalformedSettings) {
  const fs::path emptyPin = pinFile_.string() + "-empty";
  // The file holds one byte, but nothing is left as a PIN once the line ending is taken off.
  write(emptyPin, "\n");
  struct Case {
    Settings changes;
    std::string error;
  };
  // Variable names are spelled out here, so a changed name constant fails the test. Limits are
  // tried one step outside: 33 bytes for a label of at most 32, and 0 and 65 for 1 to 64 sessions.
  // A "0x" prefix is fine for a slot but refused in a key id.
  const Case cases[] = {
      {{{"SIGPROXY_PKCS11_MODULE", std::nullopt}}, "missing setting SIGPROXY_PKCS11_MODULE"},
      {{{"SIGPROXY_PKCS11_TOKEN", std::nullopt}},
       "missing setting SIGPROXY_PKCS11_TOKEN or SIGPROXY_PKCS11_SLOT"},
      {{{"SIGPROXY_PKCS11_TOKEN", std::string(33, 't')}},
       "SIGPROXY_PKCS11_TOKEN is longer than 32 bytes"},
      {{{"SIGPROXY_PKCS11_SLOT", "one"}}, "SIGPROXY_PKCS11_SLOT is not a slot number: \"one\""},
      {{{"SIGPROXY_PKCS11_KEY_LABEL", std::nullopt}},
       "missing setting SIGPROXY_PKCS11_KEY_LABEL or SIGPROXY_PKCS11_KEY_ID"},
      {{{"SIGPROXY_PKCS11_KEY_ID", "0x01"}},
       "SIGPROXY_PKCS11_KEY_ID is not hex text: invalid byte: U+0078 'x'"},
      {{{"SIGPROXY_PKCS11_SESSIONS", "0"}},
       "SIGPROXY_PKCS11_SESSIONS must be a number from 1 to 64, not \"0\""},
      {{{"SIGPROXY_PKCS11_SESSIONS", "65"}},
       "SIGPROXY_PKCS11_SESSIONS must be a number from 1 to 64, not \"65\""},
      {{{"SIGPROXY_PKCS11_PIN_FILE", std::nullopt}}, "missing setting SIGPROXY_PKCS11_PIN_FILE"},
      {{{"SIGPROXY_PKCS11_PIN_FILE", emptyPin.string()}},
       "the PIN file " + emptyPin.string() + " is empty"},
  };
  for (const Case& c : cases) {
    apply(c.changes);
    auto settings = readTokenSettingsFromEnvironment();
    ASSERT_FALSE(settings) << c.error;
    EXPECT_EQ(settings.error(), c.error);
  }
  fs::remove(emptyPin);
}

}  // namespace
}  // namespace sigproxy::signing
