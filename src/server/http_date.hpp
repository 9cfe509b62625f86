#pragma once

#include <string_view>

namespace sigproxy::server {

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"). The text is formed at
// most once a second on each thread and reused for every reply in between.
std::string_view currentHttpDate();

}  // namespace sigproxy::server
