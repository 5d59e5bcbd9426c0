#pragma once

// Asio types shared by the provider, the server and the handler; kept out of the public headers.

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "api/connection_handler.hpp"
#include "api/connection_provider.hpp"

namespace vantaro::control_unit {

// An accepted socket on an io_context of its own, run by the connection's thread.
struct Connection {
    std::unique_ptr<boost::asio::io_context> context;
    boost::asio::ip::tcp::socket socket;
    std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP
};

struct ConnectionProvider::Impl {
    boost::asio::io_context context;  // runs the accept loop
    boost::asio::ip::tcp::acceptor acceptor{context};
    std::shared_ptr<boost::asio::ssl::context> tls;
};

}  // namespace vantaro::control_unit
