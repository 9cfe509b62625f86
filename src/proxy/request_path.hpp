#pragma once

#include <string>
#include <string_view>

namespace sigproxy::proxy {

// The path part of a request target, byte for byte: query and fragment cut off, the authority of
// an absolute-form target dropped, nothing decoded or cleaned. Empty when the target holds a
// control byte, since such a target cannot be parsed (the server refuses one with 400 before any
// handler runs).
[[nodiscard]] std::string requestPath(std::string_view target);

}  // namespace sigproxy::proxy
