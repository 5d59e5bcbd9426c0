/*
 * Accepts connections on the provider's listening socket and hands each to the handler until
 * stopped. run() polls an eventfd alongside the listening descriptor; stop(), also called from the
 * handler's failure callback, writes to that eventfd to wake run(), which then stops the handler
 * and rethrows any recorded failure. Accept errors that are not transient are retried after
 * growing pauses.
 */
#include "http/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "connection.hpp"

namespace vantaro::control_unit {

HttpServer::HttpServer(std::shared_ptr<ConnectionProvider> provider, std::shared_ptr<ConnectionHandler> handler,
                       PollFunction poll)
    : provider_(std::move(provider)), handler_(std::move(handler)), poll_(poll), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_fd_ < 0) throw std::runtime_error(std::string("Cannot create an eventfd: ") + std::strerror(errno));
    // The callback captures this; the destructor clears it so the handler cannot call into a
    // destroyed server.
    handler_->on_failure([this](const std::string& what) {
        {
            const std::lock_guard lock(failure_mutex_);
            failure_ = what;
        }
        stop();
    });
}

HttpServer::~HttpServer() {
    handler_->on_failure(nullptr);
    ::close(stop_fd_);
}

namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(10);
constexpr auto kLongestPause = std::chrono::milliseconds(1000);

// Failures that concern the one connection being accepted, not the server.
bool is_transient(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO ||
           error == EPERM;
}

}  // namespace

void HttpServer::run() {
    const int listen_fd = provider_->impl().fd;
    // While accepting fails (out of descriptors and the like): the pause before the next attempt,
    // doubling up to kLongestPause, and the attempts that failed. Logged once per such period.
    std::chrono::milliseconds pause{0};
    unsigned long failures = 0;
    while (true) {
        pollfd entries[] = {{stop_fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        if (poll_(entries, 2, -1) < 0 && errno != EINTR) {
            const int error = errno;
            const std::lock_guard lock(failure_mutex_);
            if (!failure_) failure_ = std::string("Waiting for connections failed: ") + std::strerror(error);
            break;
        }
        // The stop event is checked before the listening socket, so a stop ends run() even while
        // connections wait to be accepted.
        if (entries[0].revents != 0) break;
        if (entries[1].revents == 0) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (failures != 0) logger_.info("Accepting connections again after {} failed attempts", failures);
            failures = 0;
            pause = std::chrono::milliseconds(0);
            handler_->handle(Connection{fd, provider_->impl().tls});
            continue;
        }
        const int error = errno;
        if (is_transient(error)) continue;
        // A connection that only idles gives its descriptor to the one that waits to be accepted.
        if ((error == EMFILE || error == ENFILE) && handler_->make_room()) continue;
        if (failures++ == 0) {
            logger_.warning("Accepting a connection failed: {}; retrying with pauses of up to {} ms",
                            std::strerror(error), kLongestPause.count());
        }
        // Doubling from zero gives zero, raised to kFirstPause: pauses run 10, 20, 40, 80, 160,
        // 320, 640, then 1000 ms for every further failure.
        pause = std::clamp<std::chrono::milliseconds>(pause * 2, kFirstPause, kLongestPause);
        pollfd stop = {stop_fd_, POLLIN, 0};
        // The pause waits on the eventfd only, so stop() still cuts it short.
        if (::poll(&stop, 1, static_cast<int>(pause.count())) > 0) break;
    }
    handler_->stop();
    const std::lock_guard lock(failure_mutex_);
    if (failure_) throw std::runtime_error("HTTP serving ended: " + *failure_);
}

void HttpServer::stop() {
    // An eventfd takes an 8-byte value; nothing reads it back, so the counter stays nonzero and
    // every later poll in run() sees the stop.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace vantaro::control_unit
