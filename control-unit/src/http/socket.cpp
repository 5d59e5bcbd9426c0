#include "socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace vantaro::control_unit {

namespace asio = boost::asio;
namespace beast = boost::beast;

Socket::Socket(int fd, SSL_CTX* tls) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (tls != nullptr) {
        ssl_ = SSL_new(tls);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
            if (ssl_ != nullptr) SSL_free(ssl_);
            ::close(fd_);
            throw std::runtime_error("Cannot set up TLS");
        }
    }
}

Socket::~Socket() {
    close();
    if (ssl_ != nullptr) SSL_free(ssl_);
}

Socket::Handshake Socket::handshake_step() {
    if (ssl_ == nullptr) return Handshake::DONE;
    while (true) {
        ERR_clear_error();
        const int result = SSL_accept(ssl_);
        drained_ = false;
        if (result > 0) return Handshake::DONE;
        if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
            drained_ = true;
            return Handshake::NEEDS_BYTES;
        }
        beast::error_code error;
        if (!wait_for_tls(result, error)) return Handshake::FAILED;
    }
}

std::size_t Socket::read_into(void* data, std::size_t size, beast::error_code& error) {
    drained_ = true;  // but for a read that fills the buffer
    if (ssl_ == nullptr) {
        while (true) {
            const long done = ::recv(fd_, data, size, 0);
            if (done > 0) {
                drained_ = static_cast<std::size_t>(done) < size;
                return static_cast<std::size_t>(done);
            }
            if (done == 0) {
                error = asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error.assign(errno, boost::system::system_category());
                return 0;
            }
            error = asio::error::would_block;
            return 0;
        }
    }
    std::size_t done = 0;
    while (true) {
        ERR_clear_error();
        const int result = SSL_read_ex(ssl_, data, size, &done);
        if (result > 0) {
            // Records are read one at a time: whether more have come is known only by reading on.
            drained_ = false;
            return done;
        }
        if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
            error = asio::error::would_block;
            return 0;
        }
        if (!wait_for_tls(result, error)) return 0;
    }
}

void Socket::send(std::string_view head, std::string_view body, beast::error_code& error) {
    if (ssl_ != nullptr) {
        // Without partial writes SSL_write_ex succeeds only once everything is out, and a retry
        // after WANT_WRITE passes the same buffer, as OpenSSL requires.
        std::string whole;
        if (!body.empty()) {
            whole.reserve(head.size() + body.size());
            whole.append(head).append(body);
            head = whole;
        }
        std::size_t done = 0;
        run_tls([&] { return SSL_write_ex(ssl_, head.data(), head.size(), &done); }, error);
        return;
    }
    // A lone buffer goes out with send(), which spares the kernel reading a message header.
    while (body.empty() && !head.empty()) {
        const auto sent = static_cast<std::size_t>(
            run_plain(POLLOUT, [&] { return ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL); }, error));
        if (error) return;
        head.remove_prefix(sent);
    }
    if (body.empty()) return;
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = 2;
    while (message.msg_iovlen != 0) {
        auto sent = static_cast<std::size_t>(
            run_plain(POLLOUT, [&] { return ::sendmsg(fd_, &message, MSG_NOSIGNAL); }, error));
        if (error) return;
        while (message.msg_iovlen != 0 && sent >= message.msg_iov->iov_len) {
            sent -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen != 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= sent;
        }
    }
}

void Socket::shutdown_send() {
    tls_reads_ = false;
    if (ssl_ != nullptr) {
        SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
        beast::error_code ignored;
        run_tls([this] { return SSL_shutdown(ssl_); }, ignored);
    }
    ::shutdown(fd_, SHUT_WR);
}

bool Socket::drain_available() {
    // Bounded, so a client that keeps sending cannot hold the thread; what is left wakes us again.
    std::array<char, 4096> scratch{};
    drained_ = true;
    for (int round = 0; round < 16; ++round) {
        const long done = ::recv(fd_, scratch.data(), scratch.size(), 0);
        if (done > 0) continue;
        if (done < 0 && errno == EINTR) continue;
        return done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    drained_ = false;
    return true;
}

void Socket::close() {
    std::lock_guard lock(close_mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Socket::reset_connection() {
    std::lock_guard lock(close_mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Socket::wait(short events, beast::error_code& error) {
    const auto now = Clock::now();
    if (!deadline_) deadline_ = now + timeout_;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now).count();
    pollfd entry{fd_, events, 0};
    const int ready = left > 0 ? ::poll(&entry, 1, static_cast<int>(left)) : 0;
    if (ready == 0) error = beast::error::timeout;
    if (ready < 0 && errno != EINTR) error.assign(errno, boost::system::system_category());
    return !error;
}

bool Socket::wait_for_tls(int result, beast::error_code& error) {
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return wait(POLLIN, error);
        case SSL_ERROR_WANT_WRITE:
            return wait(POLLOUT, error);
        case SSL_ERROR_ZERO_RETURN:
            error = asio::error::eof;
            return false;
        default:
            // Includes a client that ends the connection without close_notify.
            error = asio::error::eof;
            ERR_clear_error();
            return false;
    }
}

}  // namespace vantaro::control_unit
