/*
 * Computes plain SHA-256 digests and the tree's prefixed ones, each with its own hasher that is
 * fed in pieces and finished once.
 */
#include "transparency/hash.hpp"

#include <crypto++/sha.h>

namespace sigproxy::transparency {

namespace {

// Crypto++ is reached only here, so another library can take its place in one file.
class Sha256 {
 public:
  void add(std::span<const std::uint8_t> bytes) { hash_.Update(bytes.data(), bytes.size()); }
  void add(std::uint8_t byte) { hash_.Update(&byte, 1); }
  Hash finish() {
    Hash digest;
    hash_.Final(digest.data());
    return digest;
  }

 private:
  CryptoPP::SHA256 hash_;
};

}  // namespace

Hash sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.add(bytes);
  return hash.finish();
}

Hash sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The prefix byte keeps leaves and nodes apart: without it, a 64-byte entry made of two hashes
// would hash to the same value as the node above them.
Hash leafHash(std::span<const std::uint8_t> entry) {
  Sha256 hash;
  hash.add(std::uint8_t{0x00});
  hash.add(entry);
  return hash.finish();
}

Hash nodeHash(const Hash& left, const Hash& right) {
  Sha256 hash;
  hash.add(std::uint8_t{0x01});
  hash.add(left);
  hash.add(right);
  return hash.finish();
}

Hash emptyTreeHash() {
  return sha256(std::span<const std::uint8_t>());
}

}  // namespace sigproxy::transparency
