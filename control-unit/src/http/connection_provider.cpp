/*
 * Opens the IPv4 listening socket and the optional TLS server context that connections are
 * accepted from. create_connection_provider reads the config's "api" section and enables TLS only
 * when both the certificate chain and key paths are present and non-empty. The constructor builds
 * the TLS context before resolving the host and binding, so a bad certificate or key throws before
 * any socket exists. Any failure surfaces as std::runtime_error. The provider keeps the descriptor
 * in impl_ and closes it when destroyed.
 */
#include "http/connection_provider.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>

#include "connection.hpp"

namespace vantaro::control_unit {

namespace {

// Takes only the earliest queued OpenSSL error, then clears the rest so the next failure is
// reported from an empty queue; with nothing queued the text stays "unknown error".
std::string openssl_error() {
    char text[256] = "unknown error";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

TlsContext make_tls_context(const TlsFiles& files) {
    TlsContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // A null context from SSL_CTX_new is reported through the same path as a refused minimum
    // version.
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        throw std::runtime_error("Cannot set up TLS: " + openssl_error());
    }
    // A connection that waits holds no read or write buffer (about 34 KiB each otherwise).
    SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
    const std::string chain = files.certificate_chain.string();
    if (SSL_CTX_use_certificate_chain_file(context.get(), chain.c_str()) != 1) {
        throw std::runtime_error(fmt::format("Cannot load the certificate chain `{}`: {}", chain, openssl_error()));
    }
    // Also refuses a key that does not match the certificate.
    const std::string key = files.private_key.string();
    if (SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error(fmt::format("Cannot load the private key `{}`: {}", key, openssl_error()));
    }
    return context;
}

in_addr resolve_v4(const std::string& host) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (status != 0 || results == nullptr) {
        throw std::runtime_error(fmt::format("Cannot resolve `{}` to an IPv4 address: {}", host, ::gai_strerror(status)));
    }
    // The AF_INET hint means ai_addr holds a sockaddr_in here.
    address = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr;
    ::freeaddrinfo(results);
    return address;
}

}  // namespace

ConnectionProvider::ConnectionProvider(const std::string& host, std::uint16_t port,
                                       const std::optional<TlsFiles>& tls)
    : impl_(std::make_unique<Impl>()) {
    // The TLS context is built first, so certificate errors are reported before any socket is
    // opened.
    if (tls) impl_->tls = make_tls_context(*tls);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = resolve_v4(host);
    impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The calls short-circuit, so the first one that fails decides errno. SO_REUSEADDR lets a
    // restarted process bind the port while old connections still linger on it.
    if (impl_->fd < 0 || ::setsockopt(impl_->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(impl_->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->fd, SOMAXCONN) != 0) {
        // errno is saved here because inet_ntop and close may overwrite it before the message is
        // built.
        const int error = errno;
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        if (impl_->fd >= 0) ::close(impl_->fd);
        throw std::runtime_error(fmt::format("Cannot listen on {}:{}: {}", text, port, std::strerror(error)));
    }
}

ConnectionProvider::~ConnectionProvider() { ::close(impl_->fd); }

// When the provider was created with port 0, this returns the port the kernel actually assigned.
std::uint16_t ConnectionProvider::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool ConnectionProvider::tls() const { return impl_->tls != nullptr; }

std::shared_ptr<ConnectionProvider> create_connection_provider(const std::string& host, std::uint16_t port,
                                                               const YAML::Node& config) {
    const YAML::Node api = config["api"];
    std::optional<TlsFiles> tls;
    // Both keys must exist for TLS to be considered; if either is missing, or both exist but one
    // is empty, the server runs without TLS.
    if (api["ssl_certificate_chain"] && api["private_key_file"]) {
        const auto chain = api["ssl_certificate_chain"].as<std::string>();
        const auto key = api["private_key_file"].as<std::string>();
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
