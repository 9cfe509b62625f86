#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "signing/keccak.hpp"

namespace sigproxy::signing {

// A bounded table from body hash to the 65-byte signature made for it, so that a body that
// repeats (a feed many callers poll) costs its hash and not another signature. It does not care
// how a signature was made: a deterministic signer would give the same bytes again, and any
// other signer's earlier signature of the same hash is just as valid.
// Only body signatures go in: a reply's context signature binds the time it was made, so no
// earlier one is ever good for it.
//
// One table serves one thread, so a lookup takes no lock. It holds the signatures of one signer
// at a time, named by an identity of the signer's choosing (its public key): another identity
// empties it first. Two ways per set: a stored signature replaces the way used less recently,
// so a body that is asked for again and again outlives a stream of bodies seen once.
//
// The memory is fixed: kSets x kWays entries, mapped from the system zeroed and untouched, so
// only the pages of sets in use are resident, whatever the allocator's own thresholds are.
class SignatureCache {
 public:
  using Bytes = std::array<std::uint8_t, 65>;
  static constexpr std::size_t kSets = 1024;
  static constexpr std::size_t kWays = 2;

  SignatureCache();

  // Empties the table when `identity` differs from the signer it holds signatures of.
  void useSigner(std::span<const std::uint8_t> identity);
  // The stored signature of `hash`, or null; a hit makes the entry the more recent of its set.
  const Bytes* find(const Hash32& hash);
  void store(const Hash32& hash, const Bytes& signature);

  static constexpr std::size_t tableBytes() { return sizeof(Set) * kSets; }

 private:
  struct Entry {
    Hash32 hash;
    Bytes signature;
    bool used;
  };
  struct Set {
    std::array<Entry, kWays> ways;
    std::uint8_t lessRecent;  // the way a store replaces
  };
  struct Unmap {
    void operator()(Set* sets) const;
  };

  Set& setOf(const Hash32& hash) const;

  std::unique_ptr<Set[], Unmap> sets_;
  std::vector<std::uint8_t> signer_;
  bool empty_ = true;
};

// At most this many tables exist in a process, one for each of the first threads that sign;
// threads beyond them sign every body. With one worker thread a core, a machine with more cores
// than this has that much more signing capacity anyway.
inline constexpr std::size_t kMaxSignatureCaches = 16;

// The calling thread's table, made on first use; null once kMaxSignatureCaches exist.
SignatureCache* threadSignatureCache();

// The calling thread's stored signature of `hash` by the signer named `identity`, or null. The
// pointer is good until the thread's next call into its table.
[[nodiscard]] const SignatureCache::Bytes* cachedSignature(const Hash32& hash,
                                                           std::span<const std::uint8_t> identity);
// Keeps a signature of `hash` by the signer named `identity` in the calling thread's table.
void rememberSignature(const Hash32& hash, std::span<const std::uint8_t> identity,
                       const SignatureCache::Bytes& signature);

}  // namespace sigproxy::signing
