#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/body_follower.hpp"
#include "http/error.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "io/task.hpp"

namespace sigproxy::server {

// The per-request object: the incoming request and the reply that goes back. Contexts are reused
// for later requests; a handler may keep what follows reply bodies (see BodyFollower) in one, made
// once for the many requests the context serves.
struct RequestContext {
  http::Request request;
  http::Reply reply;
  std::unique_ptr<http::BodyFollower> bodyFollower;
  // Room a handler may build bytes in and give back for the context's next request (the head
  // of the request relayed upstream): its content means nothing between requests.
  std::string scratch;
};

using HandlerResult = std::expected<void, http::Error>;
using Handler = std::function<io::Task<HandlerResult>(RequestContext&)>;
// A middleware either finishes the reply itself or calls `next` and returns what it returned.
using Middleware = std::function<io::Task<HandlerResult>(RequestContext&, const Handler& next)>;

}  // namespace sigproxy::server
