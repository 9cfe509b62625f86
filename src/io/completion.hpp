#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace sigproxy::io {

// How a Task awaits an asynchronous operation of the runtime.
// kAwait: a failure comes back as an exception (the error code, thrown).
inline constexpr auto kAwait = asio::use_awaitable;
// kAsTuple: a failure comes back as a value beside the results, so I/O errors stay values:
//   auto [error, n] = co_await socket.async_read_some(buffer, io::kAsTuple);
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace sigproxy::io
