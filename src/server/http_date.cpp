#include "server/http_date.hpp"

#include <ctime>

namespace sigproxy::server {

namespace {

struct DateCache {
  std::time_t second = -1;
  char text[32] = {};
  std::size_t length = 0;
};

}  // namespace

std::string_view currentHttpDate() {
  thread_local DateCache cache;
  timespec now{};
  // The coarse clock is read without a system call and is exact to the second we need.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cache.second) {
    std::tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    cache.length =
        std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cache.second = now.tv_sec;
  }
  return {cache.text, cache.length};
}

}  // namespace sigproxy::server
