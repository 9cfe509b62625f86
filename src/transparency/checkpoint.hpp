#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transparency/hash.hpp"

namespace sigproxy::transparency {

// The checkpoint's body: the origin, the tree size in decimal, the base64 root, each line ending
// in a newline. This is the text the signatures of a checkpoint cover.
std::string checkpointText(std::string_view origin, std::uint64_t size, const Hash& root);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF): what a note's text and key names must be.
bool validUtf8(std::string_view text);

// Why `origin` cannot name the log (empty, spaces, '+', control characters, invalid UTF-8), or
// nothing when it can. The same rules hold for a note's key name, which is the origin.
std::optional<std::string> originProblem(std::string_view origin);

// The origin when none is set: "sigproxy/" and the signer's EIP-55 address.
std::string defaultOrigin(std::string_view checksummedAddress);

}  // namespace sigproxy::transparency
