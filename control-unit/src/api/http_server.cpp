#include "api/http_server.hpp"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "connection.hpp"

namespace vantaro::control_unit {

namespace asio = boost::asio;

HttpServer::HttpServer(std::shared_ptr<ConnectionProvider> provider, std::shared_ptr<ConnectionHandler> handler)
    : provider_(std::move(provider)), handler_(std::move(handler)) {}

void HttpServer::run() {
    auto& context = provider_->impl().context;
    context.restart();
    accept_next();
    context.run();
    handler_->stop();
}

void HttpServer::stop() {
    stopped_ = true;
    auto& impl = provider_->impl();
    asio::post(impl.context, [&impl] {
        boost::system::error_code ignored;
        impl.acceptor.close(ignored);
    });
}

void HttpServer::accept_next() {
    if (stopped_) return;
    auto& impl = provider_->impl();
    // The socket belongs to the io_context that its connection's thread will run.
    auto context = std::make_unique<asio::io_context>(1);
    auto& target = *context;
    impl.acceptor.async_accept(
        target, [this, context = std::move(context)](const boost::system::error_code& error,
                                                     asio::ip::tcp::socket socket) mutable {
            if (stopped_ || error == asio::error::operation_aborted) return;
            if (!error) {
                handler_->handle(Connection{std::move(context), std::move(socket), provider_->impl().tls});
                accept_next();
                return;
            }
            // Out of descriptors and the like: pause instead of spinning.
            logger_.warning("Accepting a connection failed: {}", error.message());
            auto timer = std::make_shared<asio::steady_timer>(provider_->impl().context, std::chrono::milliseconds(100));
            timer->async_wait([this, timer](const boost::system::error_code&) { accept_next(); });
        });
}

}  // namespace vantaro::control_unit
