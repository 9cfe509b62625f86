#include "signing/context.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sigproxy::signing {

namespace {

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

secp256k1_context* createContext() {
  secp256k1_context* context =
      secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  if (context == nullptr) fatal("internal error: ", "cannot create the signing context");
  secp256k1_context_set_illegal_callback(context, onIllegalArgument, nullptr);
  secp256k1_context_set_error_callback(context, onInternalError, nullptr);
  return context;
}

}  // namespace

const secp256k1_context* signingContext() {
  // Lives until the process ends; never destroyed, so no request can outlive it.
  static const secp256k1_context* const context = createContext();
  return context;
}

}  // namespace sigproxy::signing
