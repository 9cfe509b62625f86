#include "server/request_pools.hpp"

#include <utility>
#include <vector>

#include "http/header_pool.hpp"
#include "platform/thread_pools.hpp"
#include "server/memory_release.hpp"

namespace sigproxy::server {

namespace {

struct OutputBuffers;
std::vector<std::string>& outputPool() {
  return platform::ThreadPool<OutputBuffers, std::vector<std::string>>::get();
}

std::vector<std::unique_ptr<RequestContext>>& contextPool() {
  return platform::ThreadPool<ContextLease, std::vector<std::unique_ptr<RequestContext>>>::get();
}

// A string's capacity before it ever allocates (its inline buffer).
const std::size_t kInlineCapacity = std::string().capacity();

// Both bodies are freed whether or not the context is kept; large ones count towards a release.
void noteLargeBodiesFreed(const RequestContext& context) {
  std::size_t freed = 0;
  for (std::size_t capacity : {context.request.body.capacity(), context.reply.body.capacity()})
    if (capacity >= kLargeBlock) freed += capacity;
  if (freed > 0) noteLargeBlockFreed(freed);
}

}  // namespace

ContextLease::ContextLease() {
  auto& pool = contextPool();
  if (!pool.empty()) {
    context_ = std::move(pool.back());
    pool.pop_back();
  } else {
    context_ = std::make_unique<RequestContext>();
  }
}

ContextLease::~ContextLease() {
  if (!context_) return;
  noteLargeBodiesFreed(*context_);
  http::recycleHeaderList(context_->request.headers);
  auto& pool = contextPool();
  // The request is replaced whole by the next one (its headers' strings and list are kept
  // above); the reply's buffers are reused.
  if (context_->reply.body.capacity() > kPooledContextCapacity || pool.size() >= kMaxPooledContexts)
    return;
  context_->request = http::Request{};
  context_->reply.clear();
  pool.push_back(std::move(context_));
}

void returnOutputBuffer(std::string& buffer) {
  if (buffer.capacity() <= kInlineCapacity) return;
  auto& pool = outputPool();
  if (buffer.capacity() <= kPooledOutputCapacity && pool.size() < kMaxPooledOutputs) {
    buffer.clear();
    pool.push_back(std::move(buffer));
  }
  // Assigning an empty string would keep the allocation; swapping gives it up.
  std::string().swap(buffer);
}

void takeOutputBuffer(std::string& buffer) {
  auto& pool = outputPool();
  if (buffer.capacity() > kInlineCapacity || pool.empty()) return;
  buffer = std::move(pool.back());
  pool.pop_back();
}

}  // namespace sigproxy::server
