#include "signing/keccak.hpp"

#include <cryptopp/keccak.h>

#include <charconv>

namespace sigproxy::signing {

namespace {

void update(CryptoPP::Keccak_256& hash, std::string_view bytes) {
  hash.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
}

}  // namespace

Hash32 keccak256(std::string_view bytes) {
  CryptoPP::Keccak_256 hash;
  update(hash, bytes);
  Hash32 digest;
  hash.Final(digest.data());
  return digest;
}

Hash32 signedMessageHash(std::string_view body) {
  static constexpr std::string_view kPrefix =
      "\x19"
      "Ethereum Signed Message:\n";
  char length[20];
  auto [end, ec] = std::to_chars(std::begin(length), std::end(length), body.size());
  (void)ec;  // 20 digits hold any size_t

  CryptoPP::Keccak_256 hash;
  update(hash, kPrefix);
  update(hash, std::string_view(length, end));
  update(hash, body);
  Hash32 digest;
  hash.Final(digest.data());
  return digest;
}

}  // namespace sigproxy::signing
