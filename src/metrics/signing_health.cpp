/*
 * Keeps the latest signing outcome as a flag and a text that change together under the mutex,
 * while a relaxed read of the flag alone settles the healthy case without locking.
 */
#include "metrics/signing_health.hpp"

namespace sigproxy::metrics {

void SigningHealth::recordSuccess() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  failing_.store(false, std::memory_order_relaxed);
  text_.clear();
}

void SigningHealth::recordFailure(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.assign(text);
  failing_.store(true, std::memory_order_relaxed);
}

std::optional<std::string> SigningHealth::failure() const {
  if (!failing_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Tested again under the lock, since a success may have cleared the text after the first look.
  if (!failing_.load(std::memory_order_relaxed)) return std::nullopt;
  return text_;
}

SigningHealth& signingHealth() {
  static SigningHealth health;
  return health;
}

}  // namespace sigproxy::metrics
