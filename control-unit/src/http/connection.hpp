#pragma once

// What the provider, the server and the handler share; kept out of the public headers.

#include <memory>

#include <openssl/ssl.h>

#include "http/connection_handler.hpp"
#include "http/connection_provider.hpp"

namespace vantaro::control_unit {

using TlsContext = std::shared_ptr<SSL_CTX>;

// An accepted socket, owned from here on, and the TLS context for it.
struct Connection {
    int fd;
    TlsContext tls;  // null for plain HTTP
};

struct ConnectionProvider::Impl {
    int fd = -1;  // listening
    TlsContext tls;
};

}  // namespace vantaro::control_unit
