#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "server/request_context.hpp"

namespace sigproxy::server {

// The nine methods that reach the middleware and the handlers, in registration order.
inline constexpr std::array<std::string_view, 9> kMethods{
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Where `method` is in kMethods, spelled exactly so; kMethods.size() when it is not there.
std::size_t methodIndex(std::string_view method);
// Whether `method` is one of the nine, spelled exactly so.
bool isServedMethod(std::string_view method);

// The chain each method is served by: the middleware in the order installed, then the method's
// handler. Built before the first connection is served and only read afterwards.
class Routes {
 public:
  using Handlers = std::array<Handler, kMethods.size()>;

  Routes() = default;
  Routes(const std::vector<Middleware>& middleware, const Handlers& handlers);

  // Null for a method not served or with no handler.
  const Handler* chainFor(std::string_view method) const;

 private:
  Handlers chains_;
};

}  // namespace sigproxy::server
