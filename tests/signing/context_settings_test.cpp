/*
 * Runs a table of raw setting values through parseContextSettings and compares either the parsed
 * switch and domain or the exact error text. Words of the domain are compared as hex, with an
 * empty string standing for a value that was left out. Error texts name the setting and quote the
 * value given, so rewording one in the parser breaks the matching rows here.
 */
#include "signing/context_settings.hpp"

#include <gtest/gtest.h>

#include "signing/hex.hpp"

namespace sigproxy::signing {
namespace {

// Both numbers have 78 digits and differ only in the last one, so a check on length alone could
// not tell the largest 256-bit value from the first one that no longer fits.
constexpr std::string_view kTwoTo256MinusOne =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
constexpr std::string_view kTwoTo256 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639936";

TEST(ContextSettings, ReadsTheSwitchAndTheDomainOrNamesTheBadValue) {
  // The defaults describe the switch off, no domain values and no error, so a row lists only what
  // departs from that. A non-empty error means parsing must fail.
  struct Case {
    const char* name;
    ContextSettingValues values = {};
    bool on = false;
    std::string chainId = {};   // hex of the word, empty: none
    std::string contract = {};  // hex, empty: none
    std::string error = {};
  };
  // Rows that leave the signature unset still expect errors for a bad chain id or contract: the
  // domain is checked even while the switch is off. The chain id 11155111 is aa36a7 in hex, padded
  // with 58 zeros to the 64 digits of a 32-byte word.
  const std::vector<Case> cases = {
      {"all unset", {}},
      {"empty is off", {.signature = ""}},
      {"on", {.signature = "on"}, true},
      {"only lower-case on",
       {.signature = "ON"},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_SIGNATURE must be \"on\", or unset or empty for off, not \"ON\""},
      {"no blanks around it",
       {.signature = "on "},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_SIGNATURE must be \"on\", or unset or empty for off, not \"on \""},
      {"a control byte is quoted",
       {.signature = "1\n"},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_SIGNATURE must be \"on\", or unset or empty for off, not \"1\\n\""},
      {"chain id",
       {.signature = "on", .chainId = "11155111"},
       true,
       std::string(58, '0') + "aa36a7"},
      {"empty chain id leaves it out", {.signature = "on", .chainId = ""}, true},
      {"the largest uint256", {.chainId = kTwoTo256MinusOne}, false, std::string(64, 'f')},
      {"one past it",
       {.chainId = kTwoTo256},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_CHAIN_ID must be a decimal number below 2^256, not \"" +
           std::string(kTwoTo256) + "\""},
      {"chain id in hex",
       {.signature = "on", .chainId = "0x1"},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_CHAIN_ID must be a decimal number below 2^256, not \"0x1\""},
      {"negative chain id",
       {.chainId = "-1"},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_CHAIN_ID must be a decimal number below 2^256, not \"-1\""},
      {"contract in mixed case",
       {.signature = "on", .verifyingContract = "0x5FbDB2315678afecb367f032d93F642f64180aa3"},
       true,
       "",
       "5fbdb2315678afecb367f032d93f642f64180aa3"},
      {"contract without 0x",
       {.verifyingContract = "5FbDB2315678afecb367f032d93F642f64180aa3"},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_VERIFYING_CONTRACT must be 0x and 40 hex digits, not "
       "\"5FbDB2315678afecb367f032d93F642f64180aa3\""},
      {"contract too short",
       {.signature = "on", .verifyingContract = "0x12"},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_VERIFYING_CONTRACT must be 0x and 40 hex digits, not \"0x12\""},
      {"contract not hex",
       {.verifyingContract = "0x5FbDB2315678afecb367f032d93F642f64180aag"},
       false,
       "",
       "",
       "SIGPROXY_CONTEXT_VERIFYING_CONTRACT must be 0x and 40 hex digits, not "
       "\"0x5FbDB2315678afecb367f032d93F642f64180aag\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = parseContextSettings(c.values);
    if (!c.error.empty()) {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error(), c.error);
      // A failed parse holds no settings, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->on, c.on);
    // An absent chain id gives an empty string, while a chain id of zero would give 64 zeros, so
    // the comparison keeps the two apart.
    EXPECT_EQ(settings->domain.chainId ? hexEncode(*settings->domain.chainId) : "", c.chainId);
    EXPECT_EQ(
        settings->domain.verifyingContract ? hexEncode(*settings->domain.verifyingContract) : "",
        c.contract);
  }
}

}  // namespace
}  // namespace sigproxy::signing
