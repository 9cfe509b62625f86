#include "io/recycled_blocks.hpp"

#include <cstddef>

#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

namespace sigproxy::io {

namespace {

using asio::detail::thread_info_base;

// Larger than any block the runtime keeps (it keeps up to 255 chunks of at most 8 bytes).
constexpr std::size_t kLargerThanKept = 4096;

// The runtime has no call that empties its store. Asked for a block larger than any it keeps,
// it frees one kept block and allocates afresh; given that block back, it frees it at once,
// being too large to keep. Once for each place of the store leaves it empty.
template <typename Purpose>
void dropKept(thread_info_base* thread) {
  for (int i = 0; i < Purpose::cache_size; ++i) {
    void* block = thread_info_base::allocate(Purpose(), thread, kLargerThanKept);
    thread_info_base::deallocate(Purpose(), thread, block, kLargerThanKept);
  }
}

}  // namespace

void dropRecycledBlocks() {
  thread_info_base* thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (thread == nullptr) return;
  dropKept<thread_info_base::default_tag>(thread);
  dropKept<thread_info_base::awaitable_frame_tag>(thread);
  dropKept<thread_info_base::executor_function_tag>(thread);
  dropKept<thread_info_base::cancellation_signal_tag>(thread);
  dropKept<thread_info_base::parallel_group_tag>(thread);
}

}  // namespace sigproxy::io
