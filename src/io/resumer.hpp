#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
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
class Resumer;

// Calls every Resumer of `resumers`, the i-th with `valuesOf(i)` (a std::tuple of its Values),
// from one thread: the Tasks that share an event loop go on one after another from a single post
// to it, so a loop is handed the batch, and woken, once rather than once a Task.
template <typename... Values, typename ValuesOf>
void resumeTogether(std::span<Resumer<Values...>> resumers, ValuesOf valuesOf);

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
  template <typename... V, typename ValuesOf>
  friend void resumeTogether(std::span<Resumer<V...>> resumers, ValuesOf valuesOf);

  struct Base;
  // Tasks of one event loop, continued in order by one post to it.
  struct Batch {
    std::vector<std::pair<std::unique_ptr<Base>, std::tuple<Values...>>> tasks;
    void run() {
      for (auto& [target, values] : tasks)
        std::apply([&target](auto&... each) { target->resumeHere(std::move(each)...); }, values);
    }
  };

  struct Base {
    virtual ~Base() = default;
    virtual void resume(Values... values) = 0;
    // On the Task's own loop already: continues it now.
    virtual void resumeHere(Values... values) = 0;
    // Which event loop the Task goes on through.
    virtual const void* loop() const = 0;
    // Posts `batch`, whose Tasks all share this one's loop, to that loop.
    virtual void post(Batch batch) = 0;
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
    void resumeHere(Values... values) override {
      // cppcheck takes the call of the moved handler for a std::move whose result is dropped.
      // cppcheck-suppress ignoredReturnValue
      std::move(handler)(std::move(values)...);
    }
    const void* loop() const override {
      return &asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    }
    void post(Batch batch) override {
      asio::post(executor, [batch = std::move(batch)]() mutable { batch.run(); });
    }

    // Holding it keeps the loop's work count up until the Task has been handed back.
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) executor;
    Handler handler;
  };

  std::unique_ptr<Base> target_;
};

template <typename... Values, typename ValuesOf>
void resumeTogether(std::span<Resumer<Values...>> resumers, ValuesOf valuesOf) {
  using Batch = typename Resumer<Values...>::Batch;
  // A process has a few loops: a short list searched in place. Each list takes its room once,
  // as much as the Tasks left could need, so a group costs an allocation a loop, not a few.
  constexpr std::size_t kLoopsExpected = 16;
  std::vector<std::pair<const void*, Batch>> byLoop;
  byLoop.reserve(std::min(resumers.size(), kLoopsExpected));
  for (std::size_t i = 0; i < resumers.size(); ++i) {
    auto target = std::move(resumers[i].target_);
    const void* loop = target->loop();
    auto same = std::find_if(byLoop.begin(), byLoop.end(),
                             [loop](const auto& batch) { return batch.first == loop; });
    if (same == byLoop.end()) {
      same = byLoop.insert(byLoop.end(), {loop, Batch{}});
      same->second.tasks.reserve(resumers.size() - i);
    }
    same->second.tasks.emplace_back(std::move(target), valuesOf(i));
  }
  for (auto& [loop, batch] : byLoop) {
    auto& first = *batch.tasks.front().first;
    first.post(std::move(batch));
  }
}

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
