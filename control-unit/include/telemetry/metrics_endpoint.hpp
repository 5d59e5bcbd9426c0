#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/connection_handler.hpp"

namespace vantaro::control_unit {

class HttpServer;
class ConnectionProvider;

// Serves GET "/metrics" with the text that `render` returns, two requests at a time (others wait
// their turn, idle connections are closed when room is needed); other paths are answered 404.
// The port is bound by the constructor.
class MetricsEndpoint {
public:
    MetricsEndpoint(std::uint16_t port, std::function<std::string()> render, ConnectionOptions options = {},
                    const std::string& host = "0.0.0.0");
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    std::uint16_t port() const;

private:
    std::shared_ptr<ConnectionProvider> provider_;
    std::unique_ptr<HttpServer> server_;
    std::jthread thread_;
};

}  // namespace vantaro::control_unit
