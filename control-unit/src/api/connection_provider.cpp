/*
 * Builds the listening side of the API: an optional server TLS context loaded from a certificate
 * chain and private key, and a TCP acceptor bound to an IPv4 endpoint. create_connection_provider
 * reads the `api` section of the YAML config and turns on TLS only when both paths are present and
 * non-empty. The constructor loads TLS first, then resolves the host, then opens, binds and
 * listens. Any failure becomes a std::runtime_error naming the file or address, so a bad config
 * stops startup.
 */
#include "api/connection_provider.hpp"

#include <iostream>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "connection.hpp"

namespace vantaro::control_unit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Builds a server-side context that refuses SSLv2, SSLv3, TLS 1.0 and TLS 1.1, and also sets a
// hard protocol floor through the OpenSSL handle.
std::shared_ptr<asio::ssl::context> make_tls_context(const TlsFiles& files) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    // The option flags alone only switch versions off; this call makes TLS 1.2 the lowest version
    // the handshake accepts.
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
        throw std::runtime_error("Cannot require TLS 1.2");
    }
    boost::system::error_code error;
    // The error_code overload reports a failure in `error` instead of throwing, so the message can
    // name the path.
    context->use_certificate_chain_file(files.certificate_chain.string(), error);
    if (error) {
        throw std::runtime_error(fmt::format("Cannot load the certificate chain `{}`: {}",
                                             files.certificate_chain.string(), error.message()));
    }
    // Also refuses a key that does not match the certificate.
    context->use_private_key_file(files.private_key.string(), asio::ssl::context::pem, error);
    if (error) {
        throw std::runtime_error(
            fmt::format("Cannot load the private key `{}`: {}", files.private_key.string(), error.message()));
    }
    return context;
}

// A literal dotted address is used as is, with no lookup; any other text goes to the resolver,
// limited to IPv4.
tcp::endpoint resolve_v4(asio::io_context& context, const std::string& host, std::uint16_t port) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address_v4(host, error);
    if (!error) return {address, port};
    tcp::resolver resolver(context);
    const auto results = resolver.resolve(tcp::v4(), host, std::to_string(port), error);
    if (error || results.empty()) {
        throw std::runtime_error(fmt::format("Cannot resolve `{}` to an IPv4 address: {}", host, error.message()));
    }
    // When the name resolves to several addresses, only the first is used.
    return results.begin()->endpoint();
}

}  // namespace

// TLS is loaded before the socket is opened, so an unreadable key or certificate fails before the
// port is taken.
ConnectionProvider::ConnectionProvider(const std::string& host, std::uint16_t port,
                                       const std::optional<TlsFiles>& tls)
    : impl_(std::make_unique<Impl>()) {
    if (tls) impl_->tls = make_tls_context(*tls);
    const tcp::endpoint endpoint = resolve_v4(impl_->context, host, port);
    auto& acceptor = impl_->acceptor;
    try {
        acceptor.open(tcp::v4());
        // Allows a quick restart to bind a port whose earlier connections are still in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error(fmt::format("Cannot listen on {}:{}: {}", endpoint.address().to_string(),
                                             endpoint.port(), error.code().message()));
    }
}

ConnectionProvider::~ConnectionProvider() = default;

// Reports the port the acceptor is really bound to, which differs from the requested one when port
// 0 lets the system choose.
std::uint16_t ConnectionProvider::port() const {
    boost::system::error_code error;
    return impl_->acceptor.local_endpoint(error).port();
}

// True only when the constructor received TLS files and built a context from them.
bool ConnectionProvider::tls() const { return impl_->tls != nullptr; }

std::shared_ptr<ConnectionProvider> create_connection_provider(const std::string& host, std::uint16_t port,
                                                               const YAML::Node& config) {
    const YAML::Node api = config["api"];
    std::optional<TlsFiles> tls;
    // Both keys must exist; a config with only one of them runs without TLS.
    if (api["ssl_certificate_chain"] && api["private_key_file"]) {
        const auto chain = api["ssl_certificate_chain"].as<std::string>();
        const auto key = api["private_key_file"].as<std::string>();
        // An empty string for either path counts as no TLS, not as an error.
        if (!chain.empty() && !key.empty()) {
            std::cout << "SSL enabled: certificate=`" << chain << "`, key=`" << key << "`" << std::endl;
            tls = TlsFiles{chain, key};
        } else {
            std::cout << "SSL certificate paths are empty, running without SSL" << std::endl;
        }
    } else {
        std::cout << "SSL configuration not found, running without SSL" << std::endl;
    }
    return std::make_shared<ConnectionProvider>(host, port, tls);
}

}  // namespace vantaro::control_unit
