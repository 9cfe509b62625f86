// What counting one request costs, with the proxy's per-thread counters and with prometheus-cpp,
// when every core counts at once: each thread counts what one relayed request counts (its status
// class, the signature, the body bytes and three durations) in a tight loop. Prints nanoseconds
// per request for each thread count.
//
//   metrics_bench [iterations per thread] [thread counts, comma-separated]

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counters.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Starts the threads, waits for them all and divides the wall time by the iterations of one
// thread, not of all threads together. With perfect scaling the figure stays flat as threads are
// added: 4 threads doing 2,000,000 iterations each in 100 ms give 50 ns, as would 1 thread in the
// same time. Starting and joining the threads is inside the measured time, so few iterations
// inflate the result.
double nanosecondsPerRequest(unsigned threads, long iterations, const std::function<void(long)>& body) {
  std::vector<std::thread> running;
  const auto start = Clock::now();
  // The threads share one body and run it concurrently. Capturing by reference holds because they
  // are joined before this function returns.
  for (unsigned t = 0; t < threads; ++t) running.emplace_back([&] { body(iterations); });
  for (auto& thread : running) thread.join();
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(iterations);  // wall time per request per thread
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  std::vector<unsigned> threadCounts;
  std::istringstream list(argc > 2 ? argv[2] : "1,2,4,8,16");
  for (std::string item; std::getline(list, item, ',');) threadCounts.push_back(std::stoul(item));

  using namespace sigproxy;
  const auto perThread = [](long n) {
    for (long i = 0; i < n; ++i) {
      metrics::countReply(200);
      metrics::add(metrics::Counter::signed_);
      metrics::add(metrics::Counter::relayedBodyBytes, 1024);
      // The low 16 bits of i move the duration from 40,000 to 105,535 ns, so the loop does not
      // observe one constant value.
      const auto d = std::chrono::nanoseconds(40'000 + (i & 0xFFFF));
      metrics::observe(metrics::Timing::request, d);
      metrics::observe(metrics::Timing::upstream, d);
      metrics::observe(metrics::Timing::signing, d);
    }
  };

  // Owns the families and metrics that the references below point into, so it has to outlive every
  // run of the shared loop.
  prometheus::Registry registry;
  auto& requests = prometheus::BuildCounter().Name("requests_total").Register(registry);
  auto& replies = prometheus::BuildCounter().Name("relayed_replies_total").Register(registry);
  auto& bytes = prometheus::BuildCounter().Name("body_bytes_total").Register(registry);
  auto& durations = prometheus::BuildHistogram().Name("duration_seconds").Register(registry);
  // The labelled metrics are looked up once here, which keeps label lookup out of the timed loop.
  prometheus::Counter& ok = requests.Add({{"class", "2xx"}});
  prometheus::Counter& signedReplies = replies.Add({{"signature", "signed"}});
  prometheus::Counter& bodyBytes = bytes.Add({});
  std::vector<double> bounds;
  // Same bucket bounds as the proxy's own histograms, converted from nanoseconds to seconds.
  for (std::uint64_t ns : metrics::kBucketBoundsNs) bounds.push_back(static_cast<double>(ns) / 1e9);
  prometheus::Histogram& request = durations.Add({{"of", "request"}}, bounds);
  prometheus::Histogram& upstream = durations.Add({{"of", "upstream"}}, bounds);
  prometheus::Histogram& signing = durations.Add({{"of", "signing"}}, bounds);
  // Mirrors the loop above step by step, but every thread updates the same metric objects; a
  // change to one loop needs the same change in the other.
  const auto shared = [&](long n) {
    for (long i = 0; i < n; ++i) {
      ok.Increment();
      signedReplies.Increment();
      bodyBytes.Increment(1024);
      const double d = static_cast<double>(40'000 + (i & 0xFFFF)) / 1e9;
      request.Observe(d);
      upstream.Observe(d);
      signing.Observe(d);
    }
  };

  std::printf("%8s %22s %22s %8s\n", "threads", "per-thread ns/request", "prometheus-cpp ns/req",
              "ratio");
  for (unsigned threads : threadCounts) {
    // The two runs follow one another, so they do not compete for cores. Counts pile up over the
    // rounds, which is harmless as only time is reported.
    const double own = nanosecondsPerRequest(threads, iterations, perThread);
    const double library = nanosecondsPerRequest(threads, iterations, shared);
    // A ratio above 1 means prometheus-cpp took longer: 5 ns against 50 ns prints 10.0.
    std::printf("%8u %22.1f %22.1f %8.1f\n", threads, own, library, library / own);
  }
}
