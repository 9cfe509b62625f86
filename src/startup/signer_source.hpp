#pragma once

#include <expected>
#include <memory>
#include <string>

#include "signing/signer.hpp"

namespace sigproxy::startup {

struct LoadedSigner {
  std::unique_ptr<signing::Signer> signer;
  // A line for the log once the server listens (the token's signer and its address), or empty.
  std::string startupLine;
};

// The signer the environment gives: the key settings (CipherPrivateKey and key) or the token
// settings (SIGPROXY_PKCS11_*), exactly one of the two. A token key is tried with a test
// signature before anything is served. Every key setting is taken out of the environment
// whatever the outcome, and the process is made non-dumpable. The error is the fatal start-up
// text.
[[nodiscard]] std::expected<LoadedSigner, std::string> loadSignerFromEnvironment();

}  // namespace sigproxy::startup
