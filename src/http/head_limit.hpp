#pragma once

#include <cstddef>

namespace sigproxy::http {

// Bytes a message head may take (request or status line, header fields and the empty line),
// and equally a chunked body's trailer section or one chunk-size line: both sides, server and
// client, read within it.
inline constexpr std::size_t kHeadLimit = 4096;

}  // namespace sigproxy::http
