#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sigproxy::signing {

using Hash32 = std::array<std::uint8_t, 32>;

// Keccak-256 with Keccak's own padding (as Ethereum uses it), not FIPS 202 SHA3-256.
[[nodiscard]] Hash32 keccak256(std::string_view bytes);

// Keccak-256 of 0x19 "Ethereum Signed Message:" 0x0A, the body's length in decimal, the body.
// One pass over the body, which is not copied.
[[nodiscard]] Hash32 signedMessageHash(std::string_view body);

// Which library computes these hashes, and its version, e.g. "OpenSSL 3.5.1" or "Crypto++ 8.9.0":
// the build takes OpenSSL's where the installed OpenSSL provides Keccak-256, Crypto++'s elsewhere.
[[nodiscard]] const std::string& keccakLibrary();

// The same hash taken piece by piece, for a body whose length is known before its bytes arrive.
class SignedMessageHasher {
 public:
  SignedMessageHasher();
  ~SignedMessageHasher();
  SignedMessageHasher(const SignedMessageHasher&) = delete;
  SignedMessageHasher& operator=(const SignedMessageHasher&) = delete;

  // Starts the hash of a body of `length` bytes, dropping anything taken before.
  void begin(std::size_t length);
  void update(std::string_view bytes);
  // The hash of what was taken since `begin`; the hasher is then ready for another `begin`.
  [[nodiscard]] Hash32 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sigproxy::signing
