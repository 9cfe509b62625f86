#pragma once

#include <cstddef>
#include <string_view>

#include "http/header.hpp"

namespace sigproxy::http {

// Header lists and the strings of their headers, kept on each thread for the next head parsed
// or reply built, so that a busy loop parses and adds headers without allocating. Small ones
// only, and not many: memory is not kept after a burst of large heads has gone. The strings are
// overwritten whole before reuse; nothing of an earlier header is ever read again.
inline constexpr std::size_t kMaxKeptHeaders = 256;
inline constexpr std::size_t kMaxKeptHeaderRoom = 512;  // name and value capacity of one kept
inline constexpr std::size_t kMaxKeptLists = 64;
inline constexpr std::size_t kMaxKeptListRoom = 32;  // headers a kept list has room for

// An empty list, with the room of a kept one when there is one.
[[nodiscard]] HeaderList takeHeaderList();
// Appends a header holding `name` (normalised) and `value`, in kept strings when there are some.
Header& appendHeader(HeaderList& headers, std::string_view name, std::string_view value);
// Keeps the strings of `headers` and leaves it empty, with its own room.
void recycleHeaders(HeaderList& headers);
// As recycleHeaders, and keeps the list's room too: `headers` is left without any.
void recycleHeaderList(HeaderList& headers);

}  // namespace sigproxy::http
