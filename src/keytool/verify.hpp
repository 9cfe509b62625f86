#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "keytool/captured_reply.hpp"

namespace sigproxy::keytool {

// Checks a relayed reply: the signature code is 200, the body hash header matches the hash of
// the body, and the signature recovers to `expectedAddress` (compared without regard to case).
// Returns the signer's checksummed address, or one line saying what did not match.
std::expected<std::string, std::string> verifyCapturedReply(const CapturedReply& reply,
                                                            std::string_view expectedAddress);

// "0x" and 40 hex digits.
bool isAddressText(std::string_view text);

}  // namespace sigproxy::keytool
