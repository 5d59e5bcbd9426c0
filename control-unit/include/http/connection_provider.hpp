#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

namespace vantaro::control_unit {

struct TlsFiles {
    std::filesystem::path certificate_chain;  // PEM
    std::filesystem::path private_key;        // PEM
};

// The listening socket (IPv4, SO_REUSEADDR only), bound at construction, and for TLS the
// server context (TLS 1.2 at least) with the certificate chain and key loaded and checked.
class ConnectionProvider {
public:
    ConnectionProvider(const std::string& host, std::uint16_t port, const std::optional<TlsFiles>& tls);
    ~ConnectionProvider();
    ConnectionProvider(const ConnectionProvider&) = delete;
    ConnectionProvider& operator=(const ConnectionProvider&) = delete;

    std::uint16_t port() const;  // the bound port, also when 0 was asked for
    bool tls() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// TLS exactly when api.ssl_certificate_chain and api.private_key_file are both present and non-empty;
// the decision is written to standard output.
std::shared_ptr<ConnectionProvider> create_connection_provider(const std::string& host, std::uint16_t port,
                                                               const YAML::Node& config);

}  // namespace vantaro::control_unit
