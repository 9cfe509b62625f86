#pragma once

#include <expected>
#include <memory>
#include <string>

#include "metrics/listen_address.hpp"
#include "metrics/listener.hpp"

namespace sigproxy::server {
class Server;
}
namespace sigproxy::proxy {
class UpstreamClient;
}
namespace sigproxy::signing {
class Signer;
}

namespace sigproxy::metrics {

// Checks that the key signs, then binds the metrics listener at `address` and starts it, fed by
// the running server and upstream client. The error text when the address cannot be bound.
std::expected<std::unique_ptr<MetricsListener>, std::string> startMetricsListener(
    const ListenAddress& address, server::Server& server, proxy::UpstreamClient& upstream,
    const signing::Signer& signer);

}  // namespace sigproxy::metrics
