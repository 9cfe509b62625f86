#include "server/cors.hpp"

#include <string_view>

#include "io/task.hpp"
#include "platform/text.hpp"

namespace sigproxy::server {

namespace {

constexpr std::string_view kAllowedMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";
constexpr std::string_view kPreflightVary =
    "Access-Control-Request-Method, Access-Control-Request-Headers, Origin";

std::string_view firstValue(const http::Request& request, std::string_view name) {
  const std::string* value = request.header(name);
  return value ? std::string_view(*value) : std::string_view();
}

// The next handler's own awaitable, handed back as it is: passing on costs no coroutine frame.
io::Task<HandlerResult> passOn(RequestContext& context, const Handler& next) {
  return next(context);
}

io::Task<HandlerResult> answerPreflight(RequestContext& context) {
  http::Reply& reply = context.reply;
  reply.status = 204;
  reply.add("Vary", kPreflightVary);
  reply.add("Access-Control-Allow-Origin", "*");
  reply.add("Access-Control-Allow-Methods", kAllowedMethods);
  // Spaces only are cut from the list asked for; anything else goes back as it came.
  std::string_view requestedHeaders =
      platform::trimmed(firstValue(context.request, "Access-Control-Request-Headers"), " ");
  if (!requestedHeaders.empty()) reply.add("Access-Control-Allow-Headers", requestedHeaders);
  co_return HandlerResult{};
}

}  // namespace

Middleware makeCorsLayer() {
  return [](RequestContext& context, const Handler& next) -> io::Task<HandlerResult> {
    const http::Request& request = context.request;
    if (firstValue(request, "Origin").empty()) return passOn(context, next);
    std::string_view requestedHeaders =
        platform::trimmed(firstValue(request, "Access-Control-Request-Headers"), " ");
    // What the layer puts on a reply it passes on is cleared again when the request is relayed;
    // it is set all the same so the layer behaves the same in front of any handler.
    if (request.method != "OPTIONS") {
      context.reply.add("Access-Control-Allow-Origin", "*");
      if (!requestedHeaders.empty())
        context.reply.add("Access-Control-Allow-Headers", requestedHeaders);
      return passOn(context, next);
    }
    if (firstValue(request, "Access-Control-Request-Method").empty()) {
      context.reply.add("Vary", "Origin");
      return passOn(context, next);
    }
    return answerPreflight(context);
  };
}

}  // namespace sigproxy::server
