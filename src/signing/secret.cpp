/*
 * Keeps secret bytes from outliving their owner: destruction and move assignment both go through
 * release(), which wipes the block before freeing it. Moves leave the source empty with both sizes
 * at zero.
 */
#include "signing/secret.hpp"

#include <string.h>

#include <ostream>
#include <utility>

namespace sigproxy::signing {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

SecretBytes::SecretBytes(std::size_t size)
    : block_(std::make_unique<std::uint8_t[]>(size)), size_(size), capacity_(size) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : block_(std::move(other.block_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test a self-move would wipe the secret it should keep.
  if (this != &other) {
    release();
    block_ = std::move(other.block_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  release();
}

void SecretBytes::release() {
  // Uses the capacity, not the size: a 64-byte block shrunk to 40 still has all 64 bytes wiped.
  wipe(block_.get(), capacity_);
  block_.reset();
  size_ = 0;
  capacity_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size_ != b.size_) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size_; ++i) difference |= a.block_[i] ^ b.block_[i];
  return difference == 0;
}

void PrintTo(const SecretBytes& secret, std::ostream* out) {
  *out << "<secret of " << secret.size() << " bytes>";
}

}  // namespace sigproxy::signing
