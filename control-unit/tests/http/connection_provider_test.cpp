/*
 * Tests that the connection provider built from the YAML "api" section chooses TLS only when both
 * the certificate chain and the private key paths are given and non-empty. Each choice prints one
 * line on standard output. Separately, the ConnectionProvider constructor must report unusable
 * certificate files and unusable addresses as std::runtime_error. The fixture writes a self-signed
 * certificate into a temporary directory before each test. Every provider is asked for port 0.
 */
#include "http/connection_provider.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace vantaro::control_unit {
namespace {

using testing::TempDir;

class ConnectionProviderTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Members initialize in declaration order, so dir_ exists before the certificate is written
    // under its path.
    TlsFiles files_ = testing::make_self_signed_certificate(dir_.path());
};

TEST_F(ConnectionProviderTest, DecidesOnTlsAndSaysSoOnStandardOutput) {
    const std::string chain = files_.certificate_chain.string();
    const std::string key = files_.private_key.string();
    struct Case {
        std::string api;
        std::string line;
        bool tls;
    };
    // Only the last case turns TLS on. One key alone counts as "not found", and an empty value as
    // "empty".
    const Case cases[] = {
        {"host: x", "SSL configuration not found, running without SSL\n", false},
        {"ssl_certificate_chain: " + chain, "SSL configuration not found, running without SSL\n", false},
        {"private_key_file: " + key, "SSL configuration not found, running without SSL\n", false},
        {"ssl_certificate_chain: ''\nprivate_key_file: " + key, "SSL certificate paths are empty, running without SSL\n", false},
        {"ssl_certificate_chain: " + chain + "\nprivate_key_file: ''", "SSL certificate paths are empty, running without SSL\n", false},
        {"ssl_certificate_chain: " + chain + "\nprivate_key_file: " + key,
         "SSL enabled: certificate=`" + chain + "`, key=`" + key + "`\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        YAML::Node config;
        config["api"] = YAML::Load(c.api);
        ::testing::internal::CaptureStdout();
        const auto provider = create_connection_provider("127.0.0.1", 0, config);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(provider->tls(), c.tls);
        // With port 0 requested, port() must report the port actually bound, which is never 0.
        EXPECT_NE(provider->port(), 0);
    }
}

TEST_F(ConnectionProviderTest, UnusableFilesAndAddressesAreStartUpErrors) {
    const TlsFiles other = testing::make_self_signed_certificate(dir_.path(), "other");
    // Keeps a listening port open for the whole test, so that the fifth case binds to a port
    // already in use.
    const auto port_taken = std::make_shared<ConnectionProvider>("127.0.0.1", 0, std::nullopt);
    struct Case {
        std::string host;
        std::uint16_t port;
        std::optional<TlsFiles> tls;
        std::string message;
    };
    // Each message is a fragment looked for inside the error text. The third case passes the
    // certificate as its own key, and the fourth pairs it with another certificate's key.
    const Case cases[] = {
        {"127.0.0.1", 0, TlsFiles{dir_ / "missing.pem", files_.private_key}, "Cannot load the certificate chain"},
        {"127.0.0.1", 0, TlsFiles{files_.certificate_chain, dir_ / "missing.pem"}, "Cannot load the private key"},
        {"127.0.0.1", 0, TlsFiles{files_.certificate_chain, files_.certificate_chain}, "Cannot load the private key"},
        {"127.0.0.1", 0, TlsFiles{files_.certificate_chain, other.private_key}, "key values mismatch"},
        {"127.0.0.1", port_taken->port(), std::nullopt, "Cannot listen on 127.0.0.1:"},
        {"::1", 0, std::nullopt, "to an IPv4 address"},
    };
    for (const auto& c : cases) {
        try {
            ConnectionProvider provider(c.host, c.port, c.tls);
            // Reached only when construction did not throw; records the expected fragment as a
            // failure.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST_F(ConnectionProviderTest, KeysWithoutValueAreTriedAsFilesNamedNull) {
    // Keys without a value still count as set, and the provider tries to load files named null,
    // which fails.
    YAML::Node config = YAML::Load("api:\n  ssl_certificate_chain:\n  private_key_file:\n");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(create_connection_provider("127.0.0.1", 0, config), std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SSL enabled: certificate=`null`, key=`null`\n");
}

}  // namespace
}  // namespace vantaro::control_unit
