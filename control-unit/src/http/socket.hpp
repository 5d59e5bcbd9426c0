#pragma once

// The connected socket of one HTTP connection; kept out of the public headers.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vantaro::control_unit {

// A connected socket, plain or TLS. Beast reads requests from it synchronously; a read that finds
// nothing ends with would_block, so that the connection can wait without a thread. Replies leave
// through send_some(), which never waits either: what the socket does not take waits for it to
// become writable, again without a thread.
class Socket {
public:
    using Clock = std::chrono::steady_clock;

    // Owns `fd` from here on, also when this throws. A `send_buffer` of 0 leaves the kernel's sizing.
    Socket(int fd, SSL_CTX* tls, int send_buffer = 0);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Bounds the waits of a TLS handshake; the deadline is taken when a wait first needs it.
    void expires_after(Clock::duration duration) {
        timeout_ = duration;
        deadline_.reset();
    }

    int fd() const { return fd_; }

    enum class Handshake { DONE, NEEDS_BYTES, FAILED };
    // Goes on with the TLS handshake as far as the client's bytes allow (waiting only to write).
    Handshake handshake_step();

    // Whether everything that had arrived has been read: the last read took less than it could,
    // or found nothing (or the end). Only bytes arriving after that make the socket ready again,
    // as an edge-triggered poll reports it.
    // Decrypted bytes count until the TLS reads end with shutdown_send(); the start of a record
    // that has not fully come does not: the rest of it brings an edge of its own.
    bool drained() const { return drained_ && (ssl_ == nullptr || !tls_reads_ || SSL_pending(ssl_) == 0); }
    // The client has sent part of a TLS record and nothing of it could be decrypted yet.
    bool partial_record() const { return ssl_ != nullptr && SSL_pending(ssl_) == 0 && SSL_has_pending(ssl_) == 1; }
    // The last read or send could not go on until the socket is writable (OpenSSL may have to write
    // while it reads, as for a key update); the next read or send retries.
    bool wants_writable() const { return wants_writable_; }

    // Beast's synchronous algorithms take either form.
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& error) {
        const auto buffer = first(buffers);
        return read_into(buffer.data(), buffer.size(), error);
    }
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::beast::error_code error;
        const std::size_t done = read_some(buffers, error);
        if (error) throw boost::beast::system_error(error);
        return done;
    }

    enum class Sent { ALL, WAIT, FAILED };
    // Sends what the socket takes now of `head` followed by `body`, beginning `offset` bytes in,
    // and adds what went out to `offset`. WAIT: the rest waits for the socket (wants_writable())
    // or, for TLS, for the client's bytes; the retry passes the same buffers and offset, as OpenSSL
    // asks. Plain: one send, or one gathering sendmsg for both parts; TLS: records encrypted from
    // the buffers themselves, piece by piece, never a copy of the body.
    Sent send_some(std::string_view head, std::string_view body, std::size_t& offset);

    // What was sent and the client has not acknowledged yet: the kernel's send queue. It shrinks as
    // the client takes bytes, also between the rare moments when the socket becomes writable again.
    // None when it cannot be read.
    std::optional<std::size_t> unacknowledged() const;

    // Sends close_notify if the socket takes it at once (without waiting for the client's) and
    // half-closes; what OpenSSL still holds of the client's data is dropped with it.
    void shutdown_send();
    // Reads and drops the raw bytes that have arrived; false once the client has gone.
    bool drain_available();
    void close();
    // From another thread: wakes and ends every wait of the owner. The lock keeps it from
    // hitting a descriptor number that was closed and handed out again.
    void reset_connection();

private:
    // Beast hands over one buffer at a time for reads.
    template <typename Buffers>
    static boost::asio::mutable_buffer first(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer buffer(*it);
            if (buffer.size() != 0) return buffer;
        }
        return {};
    }

    std::size_t read_into(void* data, std::size_t size, boost::beast::error_code& error);
    bool wait(short events, boost::beast::error_code& error);

    // Waits as OpenSSL asks after a call that returned `result`; false with `error` set otherwise.
    bool wait_for_tls(int result, boost::beast::error_code& error);

    Sent send_tls(std::string_view head, std::string_view body, std::size_t& offset);

    int fd_;
    bool drained_ = false;
    bool wants_writable_ = false;
    bool tls_reads_ = true;  // until shutdown_send()
    std::mutex close_mutex_;
    SSL* ssl_ = nullptr;
    Clock::duration timeout_{};
    std::optional<Clock::time_point> deadline_;
};

}  // namespace vantaro::control_unit
