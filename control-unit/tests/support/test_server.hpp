#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/connection_handler.hpp"
#include "http/connection_provider.hpp"
#include "api/content_mappers.hpp"
#include "api/endpoint.hpp"
#include "http/http_server.hpp"

namespace vantaro::control_unit::testing {

// A self-signed certificate and its key in `directory`, made by the openssl command.
TlsFiles make_self_signed_certificate(const std::filesystem::path& directory, const std::string& name = "server");

// An HTTP server on 127.0.0.1 and an ephemeral port, running on a thread of its own.
class TestServer {
public:
    TestServer(const std::vector<Endpoint>& endpoints, ConnectionOptions options,
               const std::optional<TlsFiles>& tls = std::nullopt);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return provider_->port(); }

private:
    std::shared_ptr<ConnectionProvider> provider_;
    std::unique_ptr<HttpServer> server_;
    std::jthread thread_;
};

}  // namespace vantaro::control_unit::testing
