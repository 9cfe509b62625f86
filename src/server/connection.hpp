#pragma once

#include <atomic>
#include <cstddef>

#include <asio/ip/tcp.hpp>

#include "server/routes.hpp"

namespace sigproxy::server {

// What a connection takes from the server that accepted it.
struct ConnectionSite {
  const Routes& routes;
  // Connections being served; the server counted this one in, the connection leaves when it
  // closes.
  std::atomic<std::size_t>& activeConnections;
};

// Serves the requests of one accepted connection, one after another, until it closes. Runs on
// the socket's executor; the connection's object owns the socket from here on.
void startServing(asio::ip::tcp::socket socket, ConnectionSite site);

}  // namespace sigproxy::server
