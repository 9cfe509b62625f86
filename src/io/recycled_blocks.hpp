#pragma once

namespace sigproxy::io {

// The runtime keeps the blocks it frees (coroutine frames, operations, handlers) on each thread
// for the next ones, up to ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE of each kind: enough that a loop
// under load allocates almost none, and, once a crowd of connections has gone, worth giving
// back. Frees those the calling thread keeps; call it from a handler its event loop runs.
void dropRecycledBlocks();

}  // namespace sigproxy::io
