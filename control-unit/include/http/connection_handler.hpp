#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/http_router.hpp"

namespace vantaro::control_unit {

struct ConnectionOptions {
    // From the first byte of a request to its last, and for a TLS handshake; also bounds the
    // wait for the client to go after the connection was closed from this side.
    std::chrono::milliseconds read_timeout{10'000};
    // Waiting for the next request on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{30'000};
    // A reply that the client takes none of for this long ends the connection.
    std::chrono::milliseconds write_timeout{60'000};
    std::size_t header_limit = 8 * 1024;
    std::size_t body_limit = 64 * 1024;  // chunked bodies count decoded
    // Connections held at once. When all are taken, a new one makes room by closing the one that
    // has waited longest for its client (idle between requests, its handshake, header or body
    // incomplete, or its reply stalled for `stall_grace`); only when every one is busy with a
    // request is it answered 503 and closed.
    std::size_t max_connections = 1000;
    std::chrono::milliseconds stall_grace{1'000};
    // The kernel's send buffer of each connection (0: its own sizing, up to megabytes). A reply waits
    // there for its client; bounded, a thousand clients that read nothing cannot push the kernel
    // into memory pressure, which would hold up every other connection.
    int send_buffer = 128 * 1024;
    // Requests handled at once; further ones wait their turn. 0: one per held connection.
    std::size_t max_serving = 0;
};

struct Connection;

// Serves accepted connections with HTTP/1.1 keep-alive; a reply leaves in one write when the socket
// takes it. A connection waiting for its client (for a request, or to take its reply) holds no
// thread; one whose request is being handled holds one (with a small stack) for as long as that takes.
class ConnectionHandler {
public:
    // Beyond max_connections, descriptors that the refusals of connections (503 replies under way and
    // the one being accepted) may take.
    static constexpr std::size_t kRefusalDescriptors = 5;

    ConnectionHandler(std::shared_ptr<const HttpRouter> router, ConnectionOptions options);
    ~ConnectionHandler();
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    void handle(Connection&& connection);
    // Called (on a connection thread) should waiting for connection events fail: the connections
    // are no longer served and wait for stop().
    void on_failure(std::function<void(const std::string&)> report);
    // Closes the connection that has waited longest for a request and returns once its descriptor
    // is free again; false when every connection is busy with a request.
    bool make_room();
    // Closes every connection and joins its thread; later connections are dropped.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::shared_ptr<ConnectionHandler> create_connection_handler(std::shared_ptr<const HttpRouter> router,
                                                             ConnectionOptions options = {});

}  // namespace vantaro::control_unit
