/*
 * Both calls run signHash on the caller's thread, so signAtOnce always returns a result.
 */
#include "signing/signer.hpp"

#include "io/task.hpp"

namespace sigproxy::signing {

io::Task<SignResult> KeySigner::sign(Hash32 hash) const {
  co_return signHash(hash, key_);
}

std::optional<SignResult> KeySigner::signAtOnce(const Hash32& hash) const {
  return signHash(hash, key_);
}

}  // namespace sigproxy::signing
