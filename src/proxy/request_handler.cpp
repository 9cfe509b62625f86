#include "proxy/request_handler.hpp"

#include <array>

#include "io/task.hpp"
#include "log/log.hpp"
#include "proxy/outgoing_request.hpp"
#include "proxy/relay_metrics.hpp"
#include "proxy/request_path.hpp"
#include "proxy/upstream_client.hpp"

namespace sigproxy::proxy {

namespace {

// What the caller is told once the upstream has answered into the reply (or failed to).
server::HandlerResult settleExchange(const std::expected<void, http::Error>& exchanged,
                                     http::Reply& reply) {
  countExchange(exchanged, reply);
  if (!exchanged) return std::unexpected(exchanged.error());
  // The caller would be told the protocol changed while this proxy goes on speaking HTTP to it.
  // Nothing can follow a 101 on the upstream connection, so the client has already closed it.
  if (reply.status == 101)
    return std::unexpected(http::Error{std::string(kSwitchedProtocolsNotRelayed)});
  // The upstream's own close or keep-alive must not decide what happens to the caller's
  // connection.
  reply.removeAll("Connection");
  reply.closeConnection = false;
  return server::HandlerResult{};
}

}  // namespace

io::Task<server::HandlerResult> RequestHandler::operator()(server::RequestContext& context) const {
  std::string path = requestPath(context.request.target);
  const std::array<std::string_view, 3> pathLine{"path ", path, "\n"};
  // Waiting for room in the log takes a coroutine frame; the common case needs none.
  if (!log::tryWrite(pathLine)) co_await log::asyncWrite(pathLine);
  if (!path.empty() && path.front() != '/')
    co_return std::unexpected(http::Error{"the request target is not a path beginning with \"/\""});
  // The outgoing request is built beside the incoming one, which stays as received; it never
  // carries a Connection header. The exchange is awaited from this frame, not another one.
  auto outgoing = buildOutgoingRequest(context.request, path, upstreamPort_);
  if (!outgoing) co_return std::unexpected(outgoing.error());
  if (signer_.makeFollower && !context.bodyFollower) context.bodyFollower = signer_.makeFollower();
  {
    metrics::ScopedTimer upstreamTime(metrics::Timing::upstream);
    auto exchanged =
        co_await client_.exchange(*outgoing, context.reply, context.bodyFollower.get());
    auto forwarded = settleExchange(exchanged, context.reply);
    if (!forwarded) co_return forwarded;
  }
  // An empty path goes out as "/" (buildOutgoingRequest), and is signed as what was sent.
  if (signer_.sign)
    co_await signer_.sign(context.reply, context.bodyFollower.get(), context.request,
                          path.empty() ? std::string_view("/") : std::string_view(path));
  co_return server::HandlerResult{};
}

}  // namespace sigproxy::proxy
