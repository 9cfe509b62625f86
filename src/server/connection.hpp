#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace sigproxy::server {

class Server;

// Serves the requests of one accepted connection, one after another, until it closes.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, Server& server);

}  // namespace sigproxy::server
