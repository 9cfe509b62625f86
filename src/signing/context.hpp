#pragma once

#include <secp256k1.h>

namespace sigproxy::signing {

// The process's one libsecp256k1 context, for signing and verification. It is randomised once,
// when it is created, and only read afterwards, so its use needs no lock. Created on the first
// call: call it once while the process starts, before any other thread exists. A report from the
// library through its illegal-argument or error callback ends the process with status 2 after
// writing "illegal argument: " or "internal error: " and the library's message to standard error.
const secp256k1_context* signingContext();

}  // namespace sigproxy::signing
