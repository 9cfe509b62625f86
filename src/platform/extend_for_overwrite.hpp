#pragma once

#include <cstddef>
#include <string>

namespace sigproxy::platform {

// Lengthens `text` by `count` bytes that a read is about to overwrite, and points at the first.
// Where the library allows it they are not zero-filled first: the caller cuts the text back to
// what the read delivered before anything looks at it, so the unwritten bytes are never read.
inline char* extendForOverwrite(std::string& text, std::size_t count) {
  const std::size_t before = text.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  text.resize_and_overwrite(before + count, [](char*, std::size_t size) { return size; });
#else
  text.resize(before + count);
#endif
  return text.data() + before;
}

}  // namespace sigproxy::platform
