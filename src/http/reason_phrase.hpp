#pragma once

#include <string_view>

namespace sigproxy::http {

// The standard phrase of a status code, or "Unknown Status Code" for one outside the table.
[[nodiscard]] std::string_view reasonPhrase(int status);

}  // namespace sigproxy::http
