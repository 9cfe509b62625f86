#pragma once

#include <expected>

namespace sigproxy::startup {

// Raises the soft limit on open files to the hard limit, so that every connection the server
// admits can have its descriptor and its upstream connection. On failure (the errno value) the
// limit stays as it was and start-up carries on.
std::expected<void, int> raiseOpenFileLimit();

}  // namespace sigproxy::startup
