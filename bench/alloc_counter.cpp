// Counts the heap allocations of the process it is preloaded into (LD_PRELOAD), for the
// benchmark's allocations a request: malloc, calloc, realloc, reallocarray and the aligned
// kinds, and so every operator new, which calls malloc. Each thread counts into a slot of its
// own (no cache line written by two cores, no locked instruction); a report sums the slots.
//
// ALLOC_COUNTER_DIR=DIR: on signal SIGRTMIN+4, and at exit, the process writes its totals to
// DIR/allocs.PID, one line "malloc N calloc N realloc N aligned N". With ALLOC_COUNTER_SAMPLE=K
// as well, every Kth allocation of a thread records its call stack; the report then also
// writes DIR/callers.PID (one line "count address..." a distinct stack) and DIR/maps.PID (the
// process's /proc/self/maps), which bench/alloc_callers.py turns into functions.
//
// The allocator underneath stays glibc's (its __libc_ entry points), so free needs no hook.

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

enum Kind : std::size_t { kMalloc, kCalloc, kRealloc, kAligned, kKinds };
constexpr std::array<const char*, kKinds> kKindNames{"malloc", "calloc", "realloc", "aligned"};

struct alignas(64) Slot {
  std::array<std::atomic<std::uint64_t>, kKinds> calls{};
  std::uint64_t untilSample = 0;
};

constexpr std::size_t kSlots = 4096;
Slot slots[kSlots];
// Threads beyond kSlots share this one, with locked additions.
Slot overflow;
std::atomic<std::size_t> slotsTaken{0};
__attribute__((tls_model("initial-exec"))) thread_local Slot* mySlot = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool sampling = false;

char reportDir[512];
std::uint64_t samplePeriod = 0;

constexpr std::size_t kDepth = 10;
constexpr std::size_t kStacks = 8192;
struct Stack {
  std::uint64_t count = 0;
  std::array<void*, kDepth> frames{};
};
Stack stacks[kStacks];
std::atomic_flag stacksLock = ATOMIC_FLAG_INIT;

std::size_t hashFrames(void* const* frames, int depth) {
  std::size_t hash = 1469598103934665603ULL;
  for (int i = 0; i < depth; ++i)
    hash = (hash ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 1099511628211ULL;
  return hash;
}

void recordStack() {
  // backtrace may allocate the first time (it loads the unwinder); those are not counted.
  sampling = true;
  std::array<void*, kDepth + 2> frames{};
  int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  sampling = false;
  // The first two frames are this function and the hook.
  void* const* own = frames.data() + 2;
  depth = depth > 2 ? depth - 2 : 0;
  std::size_t index = hashFrames(own, depth) % kStacks;
  while (stacksLock.test_and_set(std::memory_order_acquire)) {
  }
  for (std::size_t probe = 0; probe < kStacks; ++probe, index = (index + 1) % kStacks) {
    Stack& stack = stacks[index];
    bool same = stack.count != 0;
    for (int i = 0; same && i < depth; ++i) same = stack.frames[i] == own[i];
    if (stack.count == 0) {
      for (int i = 0; i < depth; ++i) stack.frames[i] = own[i];
      same = true;
    }
    if (same) {
      ++stack.count;
      break;
    }
  }
  stacksLock.clear(std::memory_order_release);
}

void count(Kind kind) {
  if (sampling) return;
  Slot* slot = mySlot;
  if (slot == nullptr) {
    std::size_t taken = slotsTaken.fetch_add(1, std::memory_order_relaxed);
    slot = taken < kSlots ? &slots[taken] : &overflow;
    mySlot = slot;
  }
  if (slot == &overflow) {
    slot->calls[kind].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only this thread writes its slot: a plain load and store, no locked instruction.
  auto& cell = slot->calls[kind];
  cell.store(cell.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (samplePeriod != 0 && ++slot->untilSample >= samplePeriod) {
    slot->untilSample = 0;
    recordStack();
  }
}

// Async-signal-safe text: only the stack, write and open.
struct Text {
  char data[256];
  std::size_t size = 0;
  void add(const char* text) {
    while (*text != '\0' && size < sizeof data) data[size++] = *text++;
  }
  void add(std::uint64_t value, unsigned base = 10) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (n > 0 && size < sizeof data) data[size++] = digits[--n];
  }
};

int openReport(const char* what) {
  Text path;
  path.add(reportDir);
  path.add("/");
  path.add(what);
  path.add(".");
  path.add(static_cast<std::uint64_t>(::getpid()));
  path.data[path.size < sizeof path.data ? path.size : sizeof path.data - 1] = '\0';
  return ::open(path.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void copyMaps() {
  int out = openReport("maps");
  int in = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  char buffer[4096];
  ssize_t got;
  while (in >= 0 && out >= 0 && (got = ::read(in, buffer, sizeof buffer)) > 0)
    writeAll(out, buffer, static_cast<std::size_t>(got));
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
}

void writeStacks() {
  int fd = openReport("callers");
  if (fd < 0) return;
  // Read without the lock: the signal may have interrupted the thread that holds it, and a
  // stack being recorded at this moment only makes one count a sample off.
  for (const Stack& stack : stacks) {
    if (stack.count == 0) continue;
    Text line;
    line.add(stack.count);
    for (void* frame : stack.frames) {
      if (frame == nullptr) break;
      line.add(" 0x");
      line.add(reinterpret_cast<std::uintptr_t>(frame), 16);
    }
    line.add("\n");
    writeAll(fd, line.data, line.size);
  }
  ::close(fd);
}

void report() {
  int saved = errno;
  std::array<std::uint64_t, kKinds> totals{};
  std::size_t taken = slotsTaken.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < taken && i < kSlots; ++i)
    for (std::size_t k = 0; k < kKinds; ++k)
      totals[k] += slots[i].calls[k].load(std::memory_order_relaxed);
  Text line;
  for (std::size_t k = 0; k < kKinds; ++k) {
    totals[k] += overflow.calls[k].load(std::memory_order_relaxed);
    line.add(k == 0 ? "" : " ");
    line.add(kKindNames[k]);
    line.add(" ");
    line.add(totals[k]);
  }
  line.add("\n");
  int fd = openReport("allocs");
  if (fd >= 0) {
    writeAll(fd, line.data, line.size);
    ::close(fd);
  }
  if (samplePeriod != 0) {
    writeStacks();
    copyMaps();
  }
  errno = saved;
}

void onSignal(int) {
  report();
}

__attribute__((constructor)) void start() {
  const char* dir = std::getenv("ALLOC_COUNTER_DIR");
  if (dir == nullptr || std::strlen(dir) >= sizeof reportDir) return;
  std::strcpy(reportDir, dir);
  if (const char* period = std::getenv("ALLOC_COUNTER_SAMPLE"))
    samplePeriod = std::strtoull(period, nullptr, 10);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGRTMIN + 4, &action, nullptr);
}

__attribute__((destructor)) void finish() {
  if (reportDir[0] != '\0') report();
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count(kMalloc);
  return __libc_malloc(size);
}

void* calloc(std::size_t count_, std::size_t size) {
  count(kCalloc);
  return __libc_calloc(count_, size);
}

void* realloc(void* old, std::size_t size) {
  count(kRealloc);
  return __libc_realloc(old, size);
}

void* reallocarray(void* old, std::size_t count_, std::size_t size) {
  std::size_t total;
  if (__builtin_mul_overflow(count_, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  count(kRealloc);
  return __libc_realloc(old, total);
}

void* memalign(std::size_t alignment, std::size_t size) {
  count(kAligned);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count(kAligned);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count(kAligned);
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t size) {
  count(kAligned);
  return __libc_memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) {
  count(kAligned);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return __libc_memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
