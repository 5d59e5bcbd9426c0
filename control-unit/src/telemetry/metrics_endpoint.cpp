#include "telemetry/metrics_endpoint.hpp"

#include <exception>

#include "core/logger.hpp"
#include "http/http_router.hpp"
#include "http/http_server.hpp"

namespace vantaro::control_unit {

namespace {

// Scrapes rendered at once; further ones wait their turn.
constexpr std::size_t kServingThreads = 2;
// Scrapers keep their connections alive; beyond this many, the longest idle one is closed.
constexpr std::size_t kHeldConnections = 64;

}  // namespace

MetricsEndpoint::MetricsEndpoint(std::uint16_t port, std::function<std::string()> render, ConnectionOptions options,
                                 const std::string& host)
    : provider_(std::make_shared<ConnectionProvider>(host, port, std::nullopt)) {
    auto router = create_router();
    router->add({Route{.name = "metrics",
                       .method = "GET",
                       .path = "/metrics",
                       .handler = [render = std::move(render)](const PathVariables&, HttpRequest&) {
                           return HttpResponse{.status = 200,
                                               .content_type = "text/plain; version=0.0.4; charset=utf-8",
                                               .body = render()};
                       }}});
    options.max_serving = kServingThreads;
    options.max_connections = kHeldConnections;
    server_ = std::make_unique<HttpServer>(provider_, create_connection_handler(router, options));
    thread_ = std::jthread([this] {
        try {
            server_->run();
        } catch (const std::exception& error) {
            // The service's API goes on without its metrics; an escaping exception would end the process.
            Logger("MetricsEndpoint").critical("{}", error.what());
        }
    });
}

MetricsEndpoint::~MetricsEndpoint() {
    server_->stop();
    thread_.join();
}

std::uint16_t MetricsEndpoint::port() const { return provider_->port(); }

}  // namespace vantaro::control_unit
