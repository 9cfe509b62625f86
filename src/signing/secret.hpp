#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>

namespace sigproxy::signing {

// Overwrites `size` bytes with zeros in a way the optimiser may not drop.
void wipe(void* data, std::size_t size);

// Secret bytes in a heap block of their own. Moving hands the block over, so no copy of the
// secret is left behind in the moved-from object; destruction wipes the whole block. The object
// itself holds only a pointer, so even a byte dump of it (a test framework printing an unknown
// type) shows no key material.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return block_.get(); }
  const std::uint8_t* data() const { return block_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {block_.get(), size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(block_.get()), size_}; }
  // Forgets the tail; its bytes stay in the block and are wiped with it.
  void shrink(std::size_t newSize) {
    if (newSize < size_) size_ = newSize;
  }

  // Compares without an early exit, so timing does not tell where two secrets differ.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void release();

  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// GoogleTest prints values through PrintTo when it finds one: this keeps secrets out of failure
// messages.
void PrintTo(const SecretBytes& secret, std::ostream* out);

}  // namespace sigproxy::signing
