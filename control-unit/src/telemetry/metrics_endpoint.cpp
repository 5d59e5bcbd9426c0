#include "telemetry/metrics_endpoint.hpp"

#include "core/clock.hpp"
#include "http/connection_provider.hpp"
#include "http/http_router.hpp"

namespace vantaro::control_unit {

namespace {

// Scrapes rendered at once; further ones wait their turn.
constexpr std::size_t kServingThreads = 2;
// Scrapers keep their connections alive; beyond this many, the longest idle one is closed.
constexpr std::size_t kHeldConnections = 64;

}  // namespace

MetricsEndpoint::MetricsEndpoint(std::uint16_t port, std::function<std::string()> render, StopLatch& latch,
                                 ConnectionOptions options, const std::string& host, HttpServer::PollFunction poll)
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
    server_ = std::make_unique<HttpServer>(provider_, create_connection_handler(router, options), poll);
    // The worker logs a failure that ends serving and requests the service's stop with status 1.
    worker_.emplace("MetricsEndpoint", steady_clock(), latch, [this](Worker&) { server_->run(); });
}

MetricsEndpoint::~MetricsEndpoint() {
    server_->stop();
    worker_.reset();  // joins once serving has ended
}

std::uint16_t MetricsEndpoint::port() const { return provider_->port(); }

std::size_t MetricsEndpoint::descriptors() { return kHeldConnections + ConnectionHandler::kRefusalDescriptors; }

}  // namespace vantaro::control_unit
