/*
 * Computes Keccak-256 over whole messages or piece by piece, using Crypto++, which stays out of
 * the header. Both signed-message forms share beginSignedMessage, so they agree on the same body.
 * The length given to begin() is hashed ahead of the body, so it has to equal the bytes that
 * follow.
 */
#include "signing/keccak.hpp"

#include <cryptopp/keccak.h>

#include <charconv>

namespace sigproxy::signing {

namespace {

void update(CryptoPP::Keccak_256& hash, std::string_view bytes) {
  hash.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
}

// The part of a signed message before the body: its prefix and the body's length in decimal.
void beginSignedMessage(CryptoPP::Keccak_256& hash, std::size_t length) {
  // The literal is split because a hex escape takes in every hex digit after it: joined, the E
  // would be read as part of \x19E.
  static constexpr std::string_view kPrefix =
      "\x19"
      "Ethereum Signed Message:\n";
  char digits[20];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), length);
  (void)ec;  // 20 digits hold any size_t
  update(hash, kPrefix);
  update(hash, std::string_view(digits, end));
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
  CryptoPP::Keccak_256 hash;
  beginSignedMessage(hash, body.size());
  update(hash, body);
  Hash32 digest;
  hash.Final(digest.data());
  return digest;
}

struct SignedMessageHasher::State {
  CryptoPP::Keccak_256 hash;
};

SignedMessageHasher::SignedMessageHasher() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, as the unique_ptr needs to delete it.
SignedMessageHasher::~SignedMessageHasher() = default;

void SignedMessageHasher::begin(std::size_t length) {
  state_->hash.Restart();
  beginSignedMessage(state_->hash, length);
}

void SignedMessageHasher::update(std::string_view bytes) {
  // Qualified, as the member of the same name hides the free function.
  signing::update(state_->hash, bytes);
}

Hash32 SignedMessageHasher::finish() {
  Hash32 digest;
  state_->hash.Final(digest.data());  // also restarts it
  return digest;
}

}  // namespace sigproxy::signing
