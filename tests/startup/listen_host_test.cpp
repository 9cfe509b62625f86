/*
 * Pins how the text of a listen address becomes a 32-bit number: absent and empty text both give
 * 0, a dotted quad gives its value, and the other texts tried here give an error that quotes them.
 */
#include "startup/listen_host.hpp"

#include <gtest/gtest.h>

namespace sigproxy::startup {
namespace {

TEST(ListenHost, UnsetOrEmptyIsEveryAddressAndADottedQuadIsThatAddress) {
  const std::pair<std::optional<std::string_view>, std::uint32_t> cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"0.0.0.0", 0},
      {"127.0.0.1", 0x7F000001},
      {"10.1.2.3", 0x0A010203},
      {"255.255.255.255", 0xFFFFFFFF},
      {"010.0.0.1", 0x0A000001},  // leading zeros stay decimal
  };
  for (const auto& [value, host] : cases)
    EXPECT_EQ(listenHost(value), host) << value.value_or("(unset)");
}

TEST(ListenHost, AnythingElseIsRefusedNamingTheVariableAndTheValue) {
  // Blanks are not trimmed, and a port, a missing part or a trailing dot is refused.
  for (std::string_view value :
       {"localhost", "127.0.0.1:6000", "::1", "256.0.0.1", " 127.0.0.1", "127.0.0.1 ", "1.2.3",
        "1.2.3.4.", "1..3.4", "0x7f.0.0.1", "1234.0.0.1", "-1.0.0.0"})
    EXPECT_EQ(listenHost(value),
              std::unexpected("SIGPROXY_LISTEN_ADDRESS must be an IPv4 address such as 127.0.0.1, "
                              "not \"" +
                              std::string(value) + "\""))
        << value;
  // Quoted as the options' errors quote values, so a line ending cannot hide in the message.
  EXPECT_EQ(listenHost("127.0.0.1\n"),
            std::unexpected(std::string("SIGPROXY_LISTEN_ADDRESS must be an IPv4 address such as "
                                        "127.0.0.1, not \"127.0.0.1\\n\"")));
}

}  // namespace
}  // namespace sigproxy::startup
