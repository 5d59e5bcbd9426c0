#include "socket.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace vantaro::control_unit {

namespace asio = boost::asio;
namespace beast = boost::beast;

Socket::Socket(int fd, SSL_CTX* tls, int send_buffer) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (send_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (tls != nullptr) {
        ssl_ = SSL_new(tls);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
            if (ssl_ != nullptr) SSL_free(ssl_);
            ::close(fd_);
            throw std::runtime_error("Cannot set up TLS");
        }
        // A write returns once a record is out, so that a large body leaves piece by piece from its
        // own buffer and each piece counts as progress.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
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
    wants_writable_ = false;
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
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_, data, size, &done);
    if (result > 0) {
        // Records are read one at a time: whether more have come is known only by reading on.
        drained_ = false;
        return done;
    }
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_WRITE:
            // Its answer to the client (a key update, say) waits for room, as a reply does.
            wants_writable_ = true;
            [[fallthrough]];
        case SSL_ERROR_WANT_READ:
            error = asio::error::would_block;
            return 0;
        default:
            // Includes a client that ends the connection without close_notify.
            error = asio::error::eof;
            ERR_clear_error();
            return 0;
    }
}

Socket::Sent Socket::send_some(std::string_view head, std::string_view body, std::size_t& offset) {
    wants_writable_ = false;
    if (ssl_ != nullptr) return send_tls(head, body, offset);
    while (offset < head.size() + body.size()) {
        std::array<iovec, 2> parts{};
        std::size_t count = 0;
        if (offset < head.size()) {
            parts[count++] = iovec{const_cast<char*>(head.data() + offset), head.size() - offset};
        }
        const std::size_t body_at = offset > head.size() ? offset - head.size() : 0;
        if (body_at < body.size()) {
            parts[count++] = iovec{const_cast<char*>(body.data() + body_at), body.size() - body_at};
        }
        long sent = 0;
        if (count == 1) {
            // A lone buffer goes out with send(), which spares the kernel reading a message header.
            sent = ::send(fd_, parts[0].iov_base, parts[0].iov_len, MSG_NOSIGNAL);
        } else {
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = count;
            sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        }
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wants_writable_ = true;
            return Sent::WAIT;
        }
        return Sent::FAILED;
    }
    return Sent::ALL;
}

Socket::Sent Socket::send_tls(std::string_view head, std::string_view body, std::size_t& offset) {
    while (offset < head.size() + body.size()) {
        const bool in_head = offset < head.size();
        const std::string_view rest = in_head ? head.substr(offset) : body.substr(offset - head.size());
        ERR_clear_error();
        std::size_t done = 0;
        const int result = SSL_write_ex(ssl_, rest.data(), rest.size(), &done);
        if (result > 0) {
            offset += done;
            continue;
        }
        switch (SSL_get_error(ssl_, result)) {
            case SSL_ERROR_WANT_WRITE:
                wants_writable_ = true;
                return Sent::WAIT;
            case SSL_ERROR_WANT_READ:
                // It has read the socket dry: the client's next bytes bring an edge of their own.
                return Sent::WAIT;
            default:
                ERR_clear_error();
                return Sent::FAILED;
        }
    }
    return Sent::ALL;
}

std::optional<std::size_t> Socket::unacknowledged() const {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

void Socket::shutdown_send() {
    tls_reads_ = false;
    if (ssl_ != nullptr) {
        SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
        // One attempt: close_notify is a courtesy, and a client that takes nothing must hold no thread.
        ERR_clear_error();
        if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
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
