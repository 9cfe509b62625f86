#pragma once

// The token signer's one meeting point with the runtime's completion model: a coroutine hands a
// job to another thread and is resumed, once the result comes, on its own executor. The log's
// waiters do the same; when the I/O layer offers one shared resume adapter, this file is what
// gives way to it.

#include <functional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace sigproxy::signing {

// Calls `hand(done)` at once on the awaiting thread; `done(result)`, called once from any
// thread, resumes the awaiting coroutine with `result` on the coroutine's executor, never on the
// caller's thread. The executor is kept busy meanwhile, so its loop does not end under the wait.
template <typename Result, typename Hand>
asio::awaitable<Result> resumeOnCaller(Hand hand) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [hand = std::move(hand)](auto handler) mutable {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        hand(std::move_only_function<void(Result)>(
            [handler = std::move(handler), executor](Result result) mutable {
              asio::post(executor,
                         [handler = std::move(handler), result = std::move(result)]() mutable {
                           std::move(handler)(std::move(result));
                         });
            }));
      },
      asio::use_awaitable);
}

}  // namespace sigproxy::signing
