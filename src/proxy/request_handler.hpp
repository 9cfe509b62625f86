#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "io/task.hpp"
#include "proxy/relay_metrics.hpp"
#include "server/request_context.hpp"

namespace sigproxy::proxy {

class UpstreamClient;

// Signs relayed answers. `makeFollower`, when set, makes what sees an answer's body while it
// arrives (its hash, taken while the bytes are fresh); one is kept with each request context.
// `sign` adds the signature to a reply that holds a successfully relayed answer, given what the
// context's follower saw of it (null without one), the request and the path the service was
// sent, and tells what it asked of the signer; it may wait for a signer elsewhere or for room in
// the log, the reply staying in place meanwhile.
struct ReplySigner {
  std::function<std::unique_ptr<http::BodyFollower>()> makeFollower;
  std::function<io::Task<SigningAttempts>(http::Reply&, http::BodyFollower*, const http::Request&,
                                          std::string_view path)>
      sign;
};

// The route behind every path: logs the path, relays the request to the upstream and signs
// the answer. Failures are returned for the server to turn into the error reply.
class RequestHandler {
 public:
  RequestHandler(std::int64_t upstreamPort, UpstreamClient& client, ReplySigner signer)
      : upstreamPort_(upstreamPort), client_(client), signer_(std::move(signer)) {}

  io::Task<server::HandlerResult> operator()(server::RequestContext& context) const;

 private:
  std::int64_t upstreamPort_;
  UpstreamClient& client_;
  ReplySigner signer_;
};

}  // namespace sigproxy::proxy
