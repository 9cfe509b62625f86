#pragma once

#include <string_view>

namespace sigproxy::http {

// Failure texts of the wire readers that both sides share; the callers and the tests quote them.

// Input ended inside a message.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
// A head or trailer section that does not fit within kHeadLimit bytes.
inline constexpr std::string_view kSmallReadBuffer = "small read buffer. Increase ReadBufferSize";

}  // namespace sigproxy::http
