#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/stop_latch.hpp"
#include "core/worker.hpp"
#include "http/connection_handler.hpp"
#include "http/http_server.hpp"

namespace vantaro::control_unit {

class ConnectionProvider;

// Serves GET "/metrics" with the text that `render` returns, two requests at a time (others wait
// their turn, idle connections are closed when room is needed); other paths are answered 404.
// The port is bound by the constructor. Should serving end before the destructor stops it, the
// failure is logged at critical level and the service stops with status 1 through `latch`: a unit
// that runs on unseen by its monitoring is restarted instead.
class MetricsEndpoint {
public:
    MetricsEndpoint(std::uint16_t port, std::function<std::string()> render, StopLatch& latch,
                    ConnectionOptions options = {}, const std::string& host = "0.0.0.0",
                    HttpServer::PollFunction poll = ::poll);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    std::uint16_t port() const;

    // Descriptors that serving may take at most: the held connections and those being refused.
    static std::size_t descriptors();

private:
    std::shared_ptr<ConnectionProvider> provider_;
    std::unique_ptr<HttpServer> server_;
    std::optional<Worker> worker_;
};

}  // namespace vantaro::control_unit
