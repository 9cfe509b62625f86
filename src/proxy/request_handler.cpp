#include "proxy/request_handler.hpp"

#include <array>

#include "io/task.hpp"
#include "log/log.hpp"
#include "proxy/outgoing_request.hpp"
#include "proxy/relay_metrics.hpp"
#include "proxy/request_path.hpp"
#include "proxy/upstream_client.hpp"
#include "proxy/upstream_failure_text.hpp"

namespace sigproxy::proxy {

namespace {

// Whether the answer the upstream gave (or the failure to) can be relayed.
std::expected<void, UpstreamFailure> settleExchange(std::expected<void, UpstreamFailure> exchanged,
                                                    http::Reply& reply) {
  if (!exchanged) return exchanged;
  // The caller would be told the protocol changed while this proxy goes on speaking HTTP to it.
  // Nothing can follow a 101 on the upstream connection, so the client has already closed it.
  if (reply.status == 101) return std::unexpected(upstream_failure::switchedProtocols());
  // The upstream's own close or keep-alive must not decide what happens to the caller's
  // connection.
  reply.removeAll("Connection");
  reply.closeConnection = false;
  return exchanged;
}

}  // namespace

io::Task<server::HandlerResult> RequestHandler::operator()(server::RequestContext& context) const {
  std::string path = requestPath(context.request.target);
  const std::array<std::string_view, 3> pathLine{"path ", path, "\n"};
  // Waiting for room in the log takes a coroutine frame; the common case needs none.
  if (!log::tryWrite(pathLine)) co_await log::asyncWrite(pathLine);
  if (!path.empty() && path.front() != '/')
    co_return std::unexpected(http::Error{std::string(upstream_text::kTargetNotAPath)});
  // The outgoing request is built beside the incoming one, which stays as received; it never
  // carries a Connection header. The exchange is awaited from this frame, not another one.
  auto outgoing =
      buildOutgoingRequest(context.request, path, upstreamPort_, std::move(context.scratch));
  if (!outgoing) co_return std::unexpected(outgoing.error());
  if (signer_.makeFollower && !context.bodyFollower) context.bodyFollower = signer_.makeFollower();
  metrics::ScopedTimer upstreamTime(metrics::Timing::upstream);
  const auto relayed = settleExchange(
      co_await client_.exchange(*outgoing, context.reply, context.bodyFollower.get()),
      context.reply);
  upstreamTime.stop();
  context.scratch = std::move(outgoing->head);
  countRelay(relayed, context.reply);
  if (!relayed) co_return std::unexpected(relayed.error().error());
  if (signer_.sign) {
    // An empty path goes out as "/" (buildOutgoingRequest), and is signed as what was sent.
    const SigningAttempts attempts =
        co_await signer_.sign(context.reply, context.bodyFollower.get(), context.request,
                              path.empty() ? std::string_view("/") : std::string_view(path));
    countSigning(context.reply, attempts);
  }
  co_return server::HandlerResult{};
}

}  // namespace sigproxy::proxy
