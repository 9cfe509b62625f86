#include "signing/signature_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace sigproxy::signing {

namespace {

// Threads that have asked for a table, including those turned away.
std::atomic<std::size_t> cachesMade{0};

}  // namespace

static_assert(SignatureCache::kWays == 2, "the less recent way of a set is one bit");
// The bound docs/behaviour.md states.
static_assert(SignatureCache::tableBytes() <= 200 * 1024);
static_assert((SignatureCache::kSets & (SignatureCache::kSets - 1)) == 0,
              "the set index is taken from the hash's low bits");

SignatureCache::SignatureCache() {
  // A mapping of its own, not the allocator's: a table taken from the heap is zeroed page by page
  // and so resident at once, while mapped pages stay untouched until a set on them is used.
  void* table =
      ::mmap(nullptr, tableBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (table == MAP_FAILED) throw std::bad_alloc();
  sets_.reset(static_cast<Set*>(table));
}

void SignatureCache::Unmap::operator()(Set* sets) const {
  ::munmap(sets, tableBytes());
}

void SignatureCache::useSigner(std::span<const std::uint8_t> identity) {
  if (std::ranges::equal(identity, signer_)) return;
  signer_.assign(identity.begin(), identity.end());
  if (!empty_) {
    // Gives the pages back as well: the next touch of each maps a zeroed page.
    ::madvise(sets_.get(), tableBytes(), MADV_DONTNEED);
    empty_ = true;
  }
}

SignatureCache::Set& SignatureCache::setOf(const Hash32& hash) const {
  // A Keccak digest is uniform in every bit; the first bytes are as good an index as any.
  const std::size_t index = (std::size_t{hash[0]} | std::size_t{hash[1]} << 8) & (kSets - 1);
  return sets_[index];
}

const SignatureCache::Bytes* SignatureCache::find(const Hash32& hash) {
  Set& set = setOf(hash);
  for (std::size_t way = 0; way < kWays; ++way) {
    const Entry& entry = set.ways[way];
    if (entry.used && entry.hash == hash) {
      set.lessRecent = static_cast<std::uint8_t>(1 - way);
      return &entry.signature;
    }
  }
  return nullptr;
}

void SignatureCache::store(const Hash32& hash, const Bytes& signature) {
  Set& set = setOf(hash);
  std::size_t way = set.lessRecent;
  for (std::size_t i = 0; i < kWays; ++i) {
    if (set.ways[i].used && set.ways[i].hash == hash) way = i;
  }
  set.ways[way] = Entry{hash, signature, true};
  set.lessRecent = static_cast<std::uint8_t>(1 - way);
  empty_ = false;
}

SignatureCache* threadSignatureCache() {
  // A thread claims a slot on its first signature and gives it back when it ends.
  struct Slot {
    Slot() {
      if (cachesMade.fetch_add(1, std::memory_order_relaxed) < kMaxSignatureCaches)
        cache = std::make_unique<SignatureCache>();
    }
    ~Slot() { cachesMade.fetch_sub(1, std::memory_order_relaxed); }
    std::unique_ptr<SignatureCache> cache;
  };
  thread_local Slot slot;
  return slot.cache.get();
}

const SignatureCache::Bytes* cachedSignature(const Hash32& hash,
                                             std::span<const std::uint8_t> identity) {
  SignatureCache* cache = threadSignatureCache();
  if (cache == nullptr) return nullptr;
  cache->useSigner(identity);
  return cache->find(hash);
}

void rememberSignature(const Hash32& hash, std::span<const std::uint8_t> identity,
                       const SignatureCache::Bytes& signature) {
  SignatureCache* cache = threadSignatureCache();
  if (cache == nullptr) return;
  cache->useSigner(identity);
  cache->store(hash, signature);
}

}  // namespace sigproxy::signing
