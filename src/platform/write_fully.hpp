#pragma once

#include <initializer_list>
#include <string_view>

namespace sigproxy::platform {

// Writes every byte of `pieces`, in order, to the blocking descriptor `fd`, going on after
// interrupted and partial writes. False when a write failed; what came before it was written.
bool writeFully(int fd, std::initializer_list<std::string_view> pieces);

}  // namespace sigproxy::platform
