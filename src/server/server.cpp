#include "server/server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "io/recycled_blocks.hpp"
#include "metrics/counters.hpp"
#include "platform/bound_port.hpp"
#include "platform/thread_pools.hpp"
#include "server/accept_policy.hpp"
#include "server/connection.hpp"
#include "server/event_loop.hpp"
#include "server/http_date.hpp"
#include "server/memory_release.hpp"
#include "server/server_replies.hpp"

namespace sigproxy::server {

namespace {

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

// Keeps the accept loop from taking the last descriptors: a connection accepted with none left
// for its upstream would only get an error reply. Connections it does not take yet wait in the
// listen backlog.
class DescriptorBudget {
 public:
  // Made once the event loops exist, so what is open then includes their own descriptors.
  DescriptorBudget(std::size_t handlerDescriptors, std::size_t reservedDescriptors)
      : handlerDescriptors_(handlerDescriptors) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    limit_ = limit.rlim_cur;
    // What is open now, what other parts may still open, and a margin for the log and the odd
    // descriptor a library opens.
    constexpr std::size_t kMargin = 16;
    fixed_ = openDescriptors() + reservedDescriptors + kMargin;
  }

  bool roomForAnother(std::size_t activeConnections) const {
    if (limit_ == 0) return true;
    std::size_t connections = activeConnections + 1;
    return fixed_ + connections + std::min(connections, handlerDescriptors_) <= limit_;
  }

 private:
  static std::size_t openDescriptors() {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++count;
    return count;
  }

  std::size_t handlerDescriptors_;
  std::size_t limit_ = 0;  // 0: no limit to keep to
  std::size_t fixed_ = 0;
};

}  // namespace

Server::Server(const ServerSettings& settings) : settings_(settings) {}

Server::~Server() = default;

void Server::use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
}

void Server::handle(std::string_view method, Handler handler) {
  std::size_t index = methodIndex(method);
  if (index == kMethods.size()) return;
  handlers_[index] = std::move(handler);
  ++handlerRegistrations_;
}

// Each worker empties its buffer pools and the runtime's store of freed blocks; the last one to do
// so has the allocator give back the free pages of every arena, also those between blocks still in
// use.
void Server::releaseMemory() {
  auto remaining = std::make_shared<std::atomic<std::size_t>>(workers_.size());
  for (auto& worker : workers_) {
    asio::post(worker->context(), [remaining] {
      platform::dropThreadPools();
      io::dropRecycledBlocks();
      dropThreadCache();
      if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) ::malloc_trim(0);
    });
  }
}

// The descriptor is registered here, on the accepting thread, and the worker is handed the
// socket: the reactor's record of a registration is kept for reuse for the life of the loop, and
// made here they lie side by side in this thread's heap instead of one or two on every page a
// worker's requests use, where they would keep those pages resident once a crowd of connections
// has gone. Registering is one of the reactor's locked operations; from then on only the worker
// touches the socket. (The upstream pool's exceptions to that rule are written down in
// upstream_records.hpp.) False when memory ran out; the descriptor is closed then.
bool Server::handOver(int fd, EventLoop& worker) {
  activeConnections_.fetch_add(1, std::memory_order_relaxed);
  bool socketOwnsDescriptor = false;
  try {
    asio::ip::tcp::socket socket(worker.context());
    asio::error_code error;
    socket.assign(asio::ip::tcp::v4(), fd, error);
    if (error) {  // the readiness set is out of memory: this connection cannot be served
      ::close(fd);
      activeConnections_.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    socketOwnsDescriptor = true;
    asio::post(worker.context(), [this, socket = std::move(socket)]() mutable {
      startServing(std::move(socket), ConnectionSite{routes_, activeConnections_});
    });
    return true;
  } catch (const std::bad_alloc&) {
    // A socket that took the descriptor has closed it on its way out.
    if (!socketOwnsDescriptor) ::close(fd);
    activeConnections_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
}

// Past the concurrency limit the connection gets these bytes without being read, then closes.
void Server::rejectOverLimit(int fd) {
  const std::string reply = overLimitReply(currentHttpDate());
  [[maybe_unused]] ssize_t written =
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  metrics::countReply(kOverLimitStatus);
  metrics::countServerError(kOverLimitStatus);
}

std::string Server::serve(int listenFd) {
  routes_ = Routes(middleware_, handlers_);
  fixAllocatorThresholds();
  unsigned threads = settings_.workerThreads != 0 ? settings_.workerThreads : usableCpuCount();
  try {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.push_back(std::make_unique<EventLoop>());
      workers_.back()->start();
    }
  } catch (const std::system_error& error) {
    // Out of descriptors before serving began: nothing was accepted yet.
    return std::string("event loop: ") + error.what();
  }

  DescriptorBudget budget(settings_.handlerDescriptors, settings_.reservedDescriptors);
  // Connections sampled once a second may have come and gone between samples; a thousand
  // closed is well past noise and still a few MiB to give back. The follow-up comes after the
  // upstream pool's idle limit has closed what the crowd left open there.
  // Large bodies freed go back at once past 64 MiB, else when a second passes without more.
  constexpr std::size_t kClosedBeforeRelease = 1000;
  constexpr std::size_t kFollowUpSeconds = 12;
  constexpr std::size_t kFreedBeforeRelease = std::size_t{64} << 20;
  MemoryRelease memoryRelease(
      activeConnections_,
      ReleaseSchedule(kClosedBeforeRelease, kFollowUpSeconds, kFreedBeforeRelease),
      [this] { releaseMemory(); });
  std::size_t next = 0;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (!budget.roomForAnother(activeConnections_.load(std::memory_order_relaxed))) {
      // Closed connections give their descriptors back soon; look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      auto decision = decideAfterAcceptFailure(error, platform::boundPort(listenFd));
      switch (decision.action) {
        case AcceptAction::retryNow:
          continue;
        case AcceptAction::waitAndRetry:
          // Out of descriptors or memory, or a time-out: connections already open go on being
          // served; try again once some may have been freed.
          backoff = acceptRetryDelay(backoff);
          std::this_thread::sleep_for(backoff);
          continue;
        case AcceptAction::stopServing:
          return decision.failureText;
      }
    }
    backoff = std::chrono::milliseconds(0);
    try {
      if (activeConnections_.load(std::memory_order_relaxed) >= settings_.concurrencyLimit) {
        rejectOverLimit(fd);
        continue;
      }
      if (!handOver(fd, *workers_[next])) {
        // Out of memory for the hand-over: the connection is dropped, the ones open go on.
        backoff = acceptRetryDelay(backoff);
        std::this_thread::sleep_for(backoff);
      }
    } catch (const std::bad_alloc&) {
      // Out of memory for the hand-over: the connection is dropped, the ones open go on.
      ::close(fd);
      backoff = acceptRetryDelay(backoff);
      std::this_thread::sleep_for(backoff);
    }
    next = (next + 1) % workers_.size();
  }
}

}  // namespace sigproxy::server
