#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sigproxy::proxy {

// The path part of a request target, byte for byte: query and fragment cut off, the authority of
// an absolute-form target dropped, nothing decoded or cleaned. Empty when the target holds a
// control byte, since such a target cannot be parsed.
std::string requestPath(std::string_view target);

// "http://127.0.0.1:" followed by the port in decimal and the path: the address a request is
// relayed to, as error texts and logs name it.
std::string forwardingTarget(std::int64_t upstreamPort, std::string_view path);

}  // namespace sigproxy::proxy
