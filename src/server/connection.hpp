#pragma once

#include <asio/ip/tcp.hpp>

namespace sigproxy::server {

class Server;

// Serves the requests of one accepted connection, one after another, until it closes. Runs on
// the socket's executor; the connection's object owns the socket from here on.
void startServing(asio::ip::tcp::socket socket, Server& server);

}  // namespace sigproxy::server
