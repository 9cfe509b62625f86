/*
 * Wraps each handler in the middleware once, at construction, so finding a request's chain takes
 * only a name scan and an array lookup.
 */
#include "server/routes.hpp"

#include <utility>

namespace sigproxy::server {

std::size_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == method) return i;
  return kMethods.size();
}

bool isServedMethod(std::string_view method) {
  return methodIndex(method) < kMethods.size();
}

Routes::Routes(const std::vector<Middleware>& middleware, const Handlers& handlers) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    // The chain stays empty, so no middleware runs for this method either.
    if (!handlers[i]) continue;
    Handler chain = handlers[i];
    // Wrap from the innermost out, so the first middleware installed runs first.
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
      // The capture moves `chain` out before the assignment refills it; middleware A, B gives
      // A(B(handler)).
      chain = [middleware = *it, next = std::move(chain)](RequestContext& context) {
        return middleware(context, next);
      };
    }
    chains_[i] = std::move(chain);
  }
}

const Handler* Routes::chainFor(std::string_view method) const {
  std::size_t index = methodIndex(method);
  // The size test goes first: index 9 is past the end of `chains_`.
  if (index == kMethods.size() || !chains_[index]) return nullptr;
  return &chains_[index];
}

}  // namespace sigproxy::server
