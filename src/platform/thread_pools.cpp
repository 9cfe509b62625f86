/*
 * Keeps one list of drop functions per thread, run in registration order; entries stay listed, so
 * a later drop runs them again.
 */
#include "platform/thread_pools.hpp"

#include <vector>

namespace sigproxy::platform {

namespace {

std::vector<void (*)()>& registered() {
  thread_local std::vector<void (*)()> drops;
  return drops;
}

}  // namespace

void onDropThreadPools(void (*drop)()) {
  registered().push_back(drop);
}

void dropThreadPools() {
  for (auto drop : registered()) drop();
}

}  // namespace sigproxy::platform
