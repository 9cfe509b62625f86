#pragma once

namespace sigproxy::platform {

// Per-thread free lists of buffers register here, so that a thread can empty them all when the
// memory is better given back than kept (after a crowd of connections has gone). Freed together,
// the blocks let the allocator return whole pages instead of keeping pages that one pooled block
// holds on to.
void onDropThreadPools(void (*drop)());
// Empties every free list registered on the calling thread.
void dropThreadPools();

// The calling thread's free list of type `List` for `Owner`, registered on first use.
template <typename Owner, typename List>
class ThreadPool {
 public:
  static List& get() {
    thread_local Holder holder;
    return holder.list;
  }

 private:
  struct Holder {
    Holder() {
      onDropThreadPools([] { List().swap(get()); });
    }
    List list;
  };
};

}  // namespace sigproxy::platform
