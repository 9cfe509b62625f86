/*
 * Loops over getrandom until the span is full, since one call may return fewer bytes than asked,
 * and ends the process on errors other than an interrupting signal.
 */
#include "keytool/random.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sigproxy::keytool {

void fillRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      constexpr char kText[] = "sigproxy-key: no random source\n";
      ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
      (void)ignored;
      // _Exit runs no destructors or exit handlers.
      std::_Exit(1);
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace sigproxy::keytool
