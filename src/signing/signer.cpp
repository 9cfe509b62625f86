#include "signing/signer.hpp"

namespace sigproxy::signing {

asio::awaitable<SignResult> KeySigner::sign(Hash32 hash) const {
  co_return signHash(hash, key_);
}

std::optional<SignResult> KeySigner::signAtOnce(const Hash32& hash) const {
  return signHash(hash, key_);
}

}  // namespace sigproxy::signing
