#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "server/request_context.hpp"

namespace sigproxy::server {

// What a worker thread keeps for the requests to come: request contexts and write buffers, each
// in a small free list of the thread's own. Enough to serve a busy loop without allocating, not
// so much that memory stays taken after a burst of connections has gone.

// A context whose reply body grew past this is not kept for the next request.
inline constexpr std::size_t kPooledContextCapacity = 16 * 1024;
inline constexpr std::size_t kMaxPooledContexts = 64;
// Write buffers up to this capacity are kept, at most kMaxPooledOutputs of them.
inline constexpr std::size_t kPooledOutputCapacity = 16 * 1024;
inline constexpr std::size_t kMaxPooledOutputs = kMaxPooledContexts;

// The request context of one request, taken from the thread's free list (or made) and given
// back when the lease goes, with its request emptied and its reply cleared; an idle connection
// holds none. Lease and return on the same thread.
class ContextLease {
 public:
  ContextLease();
  ~ContextLease();
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;

  RequestContext& operator*() { return *context_; }
  RequestContext* operator->() { return context_.get(); }

 private:
  std::unique_ptr<RequestContext> context_;
};

// Write buffers, like read buffers, are held only while a connection has something to write.
// Gives `buffer` a pooled allocation when it has none of its own and the pool has one.
void takeOutputBuffer(std::string& buffer);
// Leaves `buffer` empty and without an allocation, keeping the one it had when it is small.
void returnOutputBuffer(std::string& buffer);

}  // namespace sigproxy::server
