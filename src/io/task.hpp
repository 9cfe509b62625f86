#pragma once

#include <asio/awaitable.hpp>

namespace sigproxy::io {

// A coroutine of the I/O runtime that completes with a T. Code above this folder says Task and
// leaves which runtime runs it to this one place.
template <typename T = void>
using Task = asio::awaitable<T>;

}  // namespace sigproxy::io
