/*
 * Builds the library context behind signingContext() and ends the process when that cannot be
 * done. Creation installs the two callbacks before it randomises, so a report from the library
 * during randomising already reaches them. A function-local static runs this once, and later calls
 * return the same pointer.
 */
#include "signing/context.hpp"

#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "signing/secret.hpp"

namespace sigproxy::signing {

namespace {

// Gathers the pieces into one writev without allocating, with a null message counted as empty, and
// leaves through _Exit, so no destructors or atexit handlers run.
[[noreturn]] void fatal(const char* lead, const char* message) {
  iovec parts[] = {
      {const_cast<char*>(lead), std::strlen(lead)},
      {const_cast<char*>(message), message == nullptr ? 0 : std::strlen(message)},
      {const_cast<char*>("\n"), 1},
  };
  ssize_t ignored = ::writev(STDERR_FILENO, parts, 3);
  (void)ignored;
  std::_Exit(2);
}

void onIllegalArgument(const char* message, void*) {
  fatal("illegal argument: ", message);
}

void onInternalError(const char* message, void*) {
  fatal("internal error: ", message);
}

// Blinds the context's signing against side channels, once; it is only read afterwards.
void randomise(secp256k1_context* context) {
  std::array<unsigned char, 32> seed{};
  std::size_t filled = 0;
  while (filled < seed.size()) {
    const ssize_t n = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
    // A signal can interrupt the draw before any byte arrives; the loop then tries again from
    // `filled`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal("internal error: ", "cannot draw a seed for the signing context");
    filled += static_cast<std::size_t>(n);
  }
  const int randomised = secp256k1_context_randomize(context, seed.data());
  // Wiped before the result is checked, since fatal() does not return and would skip the wipe.
  wipe(seed.data(), seed.size());
  if (!randomised) fatal("internal error: ", "cannot randomise the signing context");
}

secp256k1_context* createContext() {
  secp256k1_context* context =
      secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  if (context == nullptr) fatal("internal error: ", "cannot create the signing context");
  secp256k1_context_set_illegal_callback(context, onIllegalArgument, nullptr);
  secp256k1_context_set_error_callback(context, onInternalError, nullptr);
  randomise(context);
  return context;
}

}  // namespace

const secp256k1_context* signingContext() {
  // Lives until the process ends; never destroyed, so no request can outlive it.
  static const secp256k1_context* const context = createContext();
  return context;
}

}  // namespace sigproxy::signing
