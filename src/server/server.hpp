#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_context.hpp"
#include "server/routes.hpp"

namespace sigproxy::server {

class EventLoop;

struct ServerSettings {
  std::size_t concurrencyLimit = 262'144;  // connections served at once
  unsigned workerThreads = 0;              // 0: one per CPU this process may run on
  // Descriptors the handlers may hold beyond one per connection (the upstream pool's limit).
  // The accept loop leaves room for them, so a connection it takes can also be served.
  std::size_t handlerDescriptors = 0;
  // Descriptors other parts of the process may open after serving starts (the operators'
  // listener's connections); the accept loop leaves room for them too.
  std::size_t reservedDescriptors = 0;
};

// The HTTP/1.1 server: worker loops that serve connections, fed by an accept loop.
class Server {
 public:
  explicit Server(const ServerSettings& settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Middleware runs ahead of every route, in the order installed.
  void use(Middleware middleware);
  // Registers `handler` for `method` on every path.
  void handle(std::string_view method, Handler handler);
  // Middleware installed plus handlers registered.
  std::size_t handlerCount() const { return middleware_.size() + handlerRegistrations_; }

  // Serves connections accepted on `listenFd` until accepting fails for good, or the event
  // loops cannot be made; returns that failure's text. Runs the accept loop on the calling
  // thread.
  std::string serve(int listenFd);

  std::atomic<std::size_t>& activeConnections() { return activeConnections_; }

 private:
  bool handOver(int fd, EventLoop& worker);
  void rejectOverLimit(int fd);
  void releaseMemory();

  ServerSettings settings_;
  std::vector<Middleware> middleware_;
  Routes::Handlers handlers_;
  Routes routes_;  // built from the two above when serving starts
  std::size_t handlerRegistrations_ = 0;
  std::atomic<std::size_t> activeConnections_{0};
  std::vector<std::unique_ptr<EventLoop>> workers_;
};

}  // namespace sigproxy::server
