// sigproxy: relays every request to one local HTTP service and signs what it answers.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "io/task.hpp"
#include "log/log.hpp"
#include "ops/listen_address.hpp"
#include "ops/listener.hpp"
#include "ops/signing_watch.hpp"
#include "platform/bound_port.hpp"
#include "proxy/request_handler.hpp"
#include "proxy/upstream_client.hpp"
#include "proxy/upstream_settings.hpp"
#include "server/cors.hpp"
#include "server/server.hpp"
#include "signing/address.hpp"
#include "signing/context.hpp"
#include "signing/context_settings.hpp"
#include "signing/followed_hash.hpp"
#include "signing/keccak.hpp"
#include "signing/sign_reply.hpp"
#include "signing/signing_key.hpp"
#include "signing/test_signature.hpp"
#include "startup/command_line_report.hpp"
#include "startup/listen_host.hpp"
#include "startup/listener.hpp"
#include "startup/open_file_limit.hpp"
#include "startup/signer_source.hpp"
#include "startup/summary.hpp"
#include "startup/termination_signals.hpp"
#include "startup/transparency_log.hpp"
#include "startup/transparency_settings.hpp"

namespace {

constexpr int kStartupFailureStatus = 2;
// Not being able to listen, or to go on accepting, is a failure a supervisor must see.
constexpr int kServingFailureStatus = 1;

[[noreturn]] void fatal(const std::string& text, int status = kStartupFailureStatus) {
  std::string report = "sigproxy: " + text + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, report.data(), report.size());
  std::_Exit(status);
}

// The operators' listener, fed by the running server and upstream client. The signer's address
// is the one its public key gives; a signature of a fixed message must recover to it, checked
// here for the key settings and already at loading for a token (which is not asked twice).
std::unique_ptr<sigproxy::ops::MetricsListener> startOperatorsListener(
    const sigproxy::ops::ListenAddress& address, sigproxy::server::Server& server,
    sigproxy::proxy::UpstreamClient& upstream, const sigproxy::startup::LoadedSigner& loaded,
    const sigproxy::startup::OpenedTransparencyLog* transparencyLog) {
  using namespace sigproxy;
  ops::ListenerSources sources;
  if (transparencyLog != nullptr) sources.transparencyLog = transparencyLog->writer.get();
  sources.gauges = [&server, &upstream] {
    return metrics::Gauges{
        .clientConnections = server.activeConnections().load(std::memory_order_relaxed),
        .upstreamOpen = upstream.openConnections(),
        .upstreamIdle = upstream.idleConnections(),
        .upstreamInFlight = upstream.exchangesInFlight(),
        .upstreamMax = upstream.settings().maxOpenConnections,
    };
  };
  sources.probeUpstream = [&upstream]() -> io::Task<std::expected<void, std::string>> {
    auto probed = co_await upstream.probe();
    if (!probed) co_return std::unexpected(std::move(probed.error().text));
    co_return std::expected<void, std::string>{};
  };
  // A token's start-up line names it; the key settings log none.
  const bool token = !loaded.startupLine.empty();
  sources.signer =
      metrics::SignerIdentity{.address = signing::checksummedAddress(loaded.signer->publicKey()),
                              .source = token ? "token" : "key settings",
                              .hashLibrary = signing::keccakLibrary(),
                              .signatureLibrary = std::string(signing::secp256k1Library())};
  if (transparencyLog != nullptr) {
    sources.signer.logOrigin = transparencyLog->origin;
    sources.signer.logKey = transparencyLog->verifierKey;
  }
  if (!token) {
    auto recovered = signing::testSignature(*loaded.signer);
    if (!recovered)
      sources.selfCheckFailure = "signing self-check failed: " + recovered.error();
    else if (*recovered != sources.signer.address)
      sources.selfCheckFailure = "signing self-check failed: the test signature recovers to " +
                                 *recovered + ", not " + sources.signer.address;
  }
  std::unique_ptr<ops::MetricsListener> listener;
  try {
    listener = std::make_unique<ops::MetricsListener>(std::move(sources));
  } catch (const std::system_error& error) {  // its event loop: out of descriptors already
    fatal(std::string("metrics listener: ") + error.what(), kServingFailureStatus);
  }
  if (auto started = listener->start(address); !started)
    fatal(started.error(), kServingFailureStatus);
  return listener;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sigproxy;
  startup::flushLogOnTerminationSignals();  // before any thread starts
  // The signing context exists before start-up begins.
  signing::signingContext();

  auto options =
      startup::readCommandLine(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  if (!options) return options.error();
  auto metricsAddress = ops::metricsAddressFromEnvironment();
  if (!metricsAddress) fatal(metricsAddress.error());
  auto listenHost = startup::listenHostFromEnvironment();
  if (!listenHost) fatal(listenHost.error());
  [[maybe_unused]] auto raised = startup::raiseOpenFileLimit();

  // One set of upstream settings: the client keeps to its connection limit, and the server's
  // descriptor budget and the metrics' pool maximum are taken from it. The budget also leaves
  // room for the operators' listener's connections.
  const proxy::UpstreamSettings upstreamSettings;
  server::Server server(server::ServerSettings{
      .handlerDescriptors = upstreamSettings.maxOpenConnections,
      .reservedDescriptors = *metricsAddress ? ops::kDescriptorsWhileServing : 0});
  server.use(server::makeCorsLayer());

  auto contextSettings = signing::readContextSettingsFromEnvironment();
  if (!contextSettings) fatal(contextSettings.error());
  auto transparencySettings = startup::readTransparencySettingsFromEnvironment();
  if (!transparencySettings) fatal(transparencySettings.error());
  auto signer = startup::loadSignerFromEnvironment();
  if (!signer) fatal(signer.error());
  // The log's directory is taken (and recovered) before anything listens.
  std::optional<startup::OpenedTransparencyLog> transparencyLog;
  if (*transparencySettings) {
    auto opened = startup::openTransparencyLog(**transparencySettings, *signer->signer);
    if (!opened) fatal(opened.error().text, opened.error().status);
    transparencyLog = std::move(*opened);
  }
  transparency::EntryLog* entryLog = transparencyLog ? transparencyLog->writer.get() : nullptr;

  proxy::UpstreamClient upstreamClient(options->upstreamPort, upstreamSettings);
  const signing::Signer& replySigner = *signer->signer;
  std::optional<signing::ContextSigning> contextSigning;
  if (contextSettings->on)
    contextSigning.emplace(signing::domainSeparator(contextSettings->domain));
  proxy::RequestHandler handler(
      options->upstreamPort, upstreamClient,
      proxy::ReplySigner{
          .makeFollower = [] { return std::make_unique<signing::FollowedHash>(); },
          .sign =
              [&replySigner, context = contextSigning ? &*contextSigning : nullptr, entryLog](
                  http::Reply& reply, http::BodyFollower* followed, const http::Request& request,
                  std::string_view path) {
                // What makeFollower, just above, made.
                auto* hash = static_cast<signing::FollowedHash*>(followed);
                if (context == nullptr)
                  return ops::signWatched(replySigner, reply, hash, nullptr, {}, entryLog);
                return ops::signWatched(
                    replySigner, reply, hash, context,
                    {request.method, path, request.lastHeader(http::kContextNonceHeader)},
                    entryLog);
              }});
  for (std::string_view method : server::kMethods)
    server.handle(method, [&handler](server::RequestContext& context) { return handler(context); });

  auto listener = startup::openListener(options->listenPort, *listenHost);
  if (!listener) {
    log::write({startup::listenFailureLine(listener.error())});
    log::flush();
    std::_Exit(kServingFailureStatus);
  }
  const std::uint16_t boundPort = platform::boundPort(*listener);
  if (auto loop = startup::relayLoop(options->upstreamPort, boundPort, *listenHost)) fatal(*loop);
  std::unique_ptr<ops::MetricsListener> metricsListener;
  if (*metricsAddress)
    metricsListener = startOperatorsListener(**metricsAddress, server, upstreamClient, *signer,
                                             transparencyLog ? &*transparencyLog : nullptr);
  std::string summary =
      startup::startupSummary(boundPort, server.handlerCount(), static_cast<long>(::getpid()),
                              startup::summaryUsesColour(), *listenHost);
  if (transparencyLog)
    log::write({summary, signer->startupLine, transparencyLog->recoveryLines,
                transparencyLog->startupLine});
  else
    log::write({summary, signer->startupLine});

  std::string failure = server.serve(*listener);
  log::write({startup::listenFailureLine(failure)});
  log::flush();
  std::_Exit(kServingFailureStatus);
}
