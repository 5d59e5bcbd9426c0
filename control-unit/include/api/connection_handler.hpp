#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "api/http_router.hpp"

namespace vantaro::control_unit {

struct ConnectionOptions {
    // From the first byte of a request to its last, and for a TLS handshake; also bounds the
    // wait for the client to go after the connection was closed from this side.
    std::chrono::milliseconds read_timeout{10'000};
    // Waiting for the next request on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds write_timeout{60'000};
    std::size_t header_limit = 8 * 1024;
    std::size_t body_limit = 64 * 1024;  // chunked bodies count decoded
    // Connections served at once; more are answered 503 and closed.
    std::size_t max_connections = 64;
};

struct Connection;

// Serves each accepted connection on a thread of its own, with HTTP/1.1 keep-alive.
class ConnectionHandler {
public:
    ConnectionHandler(std::shared_ptr<const HttpRouter> router, ConnectionOptions options);
    ~ConnectionHandler();
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    void handle(Connection&& connection);
    // Closes every connection and joins its thread; later connections are dropped.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::shared_ptr<ConnectionHandler> create_connection_handler(std::shared_ptr<const HttpRouter> router,
                                                             ConnectionOptions options = {});

}  // namespace vantaro::control_unit
