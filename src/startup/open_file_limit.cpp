#include "startup/open_file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace sigproxy::startup {
namespace {

// The kernel's ceiling for RLIMIT_NOFILE; an unlimited hard limit cannot be set as the soft one.
rlim_t kernelOpenFileCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (file >> value && value > 0) return static_cast<rlim_t>(value);
  return 1u << 20;
}

}  // namespace

std::expected<void, int> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  if (limit.rlim_cur == limit.rlim_max) return {};

  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return {};
  if (limit.rlim_max != RLIM_INFINITY) return std::unexpected(errno);

  limit.rlim_cur = kernelOpenFileCeiling();
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace sigproxy::startup
