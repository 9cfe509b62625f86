#pragma once

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "io/completion.hpp"

namespace sigproxy::io {

// Continues one suspended Task with `Values...`, called from whichever thread has them (a log
// writer, a token's thread). The Task goes on through its own executor, never on the caller's
// thread, and its event loop counts the Resumer as outstanding work: the loop keeps running
// while a Task waits for another thread. Called once at most. Destroyed uncalled, it leaves the
// Task suspended for good; its frame goes when the event loop goes.
template <typename... Values>
class Resumer {
 public:
  template <typename Handler>
  explicit Resumer(Handler handler)
      : target_(std::make_unique<Target<Handler>>(std::move(handler))) {}
  Resumer(Resumer&&) noexcept = default;
  Resumer& operator=(Resumer&&) noexcept = default;

  void operator()(Values... values) {
    std::unique_ptr<Base> target = std::move(target_);
    target->resume(std::move(values)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resume(Values... values) = 0;
  };

  template <typename Handler>
  struct Target final : Base {
    explicit Target(Handler handler)
        : executor(asio::prefer(asio::get_associated_executor(handler),
                                asio::execution::outstanding_work.tracked)),
          handler(std::move(handler)) {}
    void resume(Values... values) override {
      asio::post(executor,
                 [handler = std::move(handler), ... values = std::move(values)]() mutable {
                   std::move(handler)(std::move(values)...);
                 });
    }

    // Holding it keeps the loop's work count up until the Task has been handed back.
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) executor;
    Handler handler;
  };

  std::unique_ptr<Base> target_;
};

// Suspends the awaiting Task and calls `start` at once, on the Task's thread, with the Resumer
// that continues it. The Task completes with what the Resumer is called with: nothing, the one
// value, or a tuple of several.
//   co_await io::suspendUntilResumed<Result>([&](io::Resumer<Result> resume) { hand(resume); });
template <typename... Values, typename Start>
auto suspendUntilResumed(Start start) {
  return asio::async_initiate<decltype(kAwait), void(Values...)>(
      [start = std::move(start)](auto handler) mutable {
        start(Resumer<Values...>(std::move(handler)));
      },
      kAwait);
}

}  // namespace sigproxy::io
