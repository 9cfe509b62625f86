// Preloaded into a proxy under test, this makes the process see as many usable CPUs as
// SIGPROXY_TEST_CPU_COUNT says, whatever the machine has, so a test can run the proxy on several
// event loops even on a single core. Only what the process is told changes: its threads still
// run wherever the kernel lets them.

#include <dlfcn.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>

extern "C" int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  const char* text = std::getenv("SIGPROXY_TEST_CPU_COUNT");
  const long count = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  if (count <= 0) {
    using Real = int (*)(pid_t, size_t, cpu_set_t*);
    auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sched_getaffinity"));
    return real != nullptr ? real(pid, size, set) : -1;
  }
  std::memset(set, 0, size);
  for (long cpu = 0; cpu < count && static_cast<size_t>(cpu) < size * 8; ++cpu)
    CPU_SET_S(static_cast<size_t>(cpu), size, set);
  return 0;
}
