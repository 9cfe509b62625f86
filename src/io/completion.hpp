#pragma once

#include <asio/use_awaitable.hpp>

// Asio 1.24 moved as_tuple out of experimental; later releases keep the experimental name only
// as a deprecated alias, which ASIO_NO_DEPRECATED removes. Older releases have only that name.
#if __has_include(<asio/as_tuple.hpp>)
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

namespace sigproxy::io {

#if __has_include(<asio/as_tuple.hpp>)
using asio::as_tuple;
#else
using asio::experimental::as_tuple;
#endif

// How a Task awaits an asynchronous operation of the runtime.
// kAwait: a failure comes back as an exception (the error code, thrown).
inline constexpr auto kAwait = asio::use_awaitable;
// kAsTuple: a failure comes back as a value beside the results, so I/O errors stay values:
//   auto [error, n] = co_await socket.async_read_some(buffer, io::kAsTuple);
inline constexpr auto kAsTuple = as_tuple(asio::use_awaitable);

}  // namespace sigproxy::io
