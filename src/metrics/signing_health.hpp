#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::metrics {

// Whether signing works, as the latest signature attempt found it: failing from a failed attempt
// until one succeeds. Readiness reports it. Every reply that was signed for (not taken from the
// signature cache) records its attempt; while signing works, recording a success only reads one
// shared flag, so the relay's threads never write a common cache line.
class SigningHealth {
 public:
  void recordSuccess();
  void recordFailure(std::string_view text);
  // The latest failure's text while no attempt has succeeded since; nothing while signing works.
  std::optional<std::string> failure() const;

 private:
  std::atomic<bool> failing_{false};
  mutable std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

// The process's one record, fed by the relay and read by the operators' listener.
SigningHealth& signingHealth();

}  // namespace sigproxy::metrics
