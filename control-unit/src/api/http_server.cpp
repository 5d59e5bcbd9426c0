/*
 * Runs an accept loop on the provider's listening descriptor and hands each accepted socket, with
 * the provider's TLS setting, to the connection handler until stop() signals an eventfd. Each
 * round polls both descriptors, and the stop descriptor is checked first. When the loop ends, for
 * a stop or a poll failure, the handler is stopped before run() returns.
 */
#include "api/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "connection.hpp"

namespace vantaro::control_unit {

HttpServer::HttpServer(std::shared_ptr<ConnectionProvider> provider, std::shared_ptr<ConnectionHandler> handler)
    : provider_(std::move(provider)), handler_(std::move(handler)), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_fd_ < 0) throw std::runtime_error(std::string("Cannot create an eventfd: ") + std::strerror(errno));
}

HttpServer::~HttpServer() { ::close(stop_fd_); }

void HttpServer::run() {
    const int listen_fd = provider_->impl().fd;
    while (true) {
        pollfd entries[] = {{stop_fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        // Any poll failure other than EINTR ends the loop, which still reaches the handler's stop
        // below.
        if (::poll(entries, 2, -1) < 0 && errno != EINTR) break;
        // Checked before the listener, so a stop wins even while connections are waiting to be
        // accepted.
        if (entries[0].revents != 0) break;
        if (entries[1].revents == 0) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            handler_->handle(Connection{fd, provider_->impl().tls});
        } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            // Out of descriptors and the like: pause instead of spinning.
            logger_.warning("Accepting a connection failed: {}", std::strerror(errno));
            pollfd stop = {stop_fd_, POLLIN, 0};
            ::poll(&stop, 1, 100);
        }
    }
    handler_->stop();
}

void HttpServer::stop() {
    // The eventfd counter stays nonzero after this write, so a poll in run() that starts after
    // this call still sees the stop.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace vantaro::control_unit
