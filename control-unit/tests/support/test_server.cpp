#include "support/test_server.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace vantaro::control_unit::testing {

TlsFiles make_self_signed_certificate(const std::filesystem::path& directory, const std::string& name) {
    TlsFiles files{directory / (name + "-chain.pem"), directory / (name + "-key.pem")};
    // Uses an EC prime256v1 key without a passphrase (-nodes), valid for one day, for
    // CN=localhost.
    const auto result = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                                     "-keyout", files.private_key.string(), "-out", files.certificate_chain.string()},
                                    directory);
    // A non-zero exit throws, carrying openssl's stderr.
    if (result.exit_status != 0) throw std::runtime_error("openssl req failed: " + result.err);
    return files;
}

TestServer::TestServer(const std::vector<Endpoint>& endpoints, ConnectionOptions options,
                       const std::optional<TlsFiles>& tls)
    : provider_(std::make_shared<ConnectionProvider>("127.0.0.1", 0, tls)) {
    auto router = create_router();
    router->add(endpoint_routes(endpoints, create_content_mappers()));
    server_ = std::make_unique<HttpServer>(provider_, create_connection_handler(router, options));
    thread_ = std::jthread([this] { server_->run(); });
}

TestServer::~TestServer() {
    // The stop must come before the join, or join would wait on a run loop that never returns.
    server_->stop();
    thread_.join();
}

}  // namespace vantaro::control_unit::testing
