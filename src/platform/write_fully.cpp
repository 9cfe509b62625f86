/*
 * Loops over each piece until write has taken all of it; empty pieces cause no call.
 */
#include "platform/write_fully.hpp"

#include <unistd.h>

#include <cerrno>

namespace sigproxy::platform {

bool writeFully(int fd, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        // An interrupted call wrote nothing, so the same bytes are offered again.
        if (errno == EINTR) continue;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

}  // namespace sigproxy::platform
