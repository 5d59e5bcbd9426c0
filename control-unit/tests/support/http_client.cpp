/*
 * A blocking HTTP/1.1 client for tests, connecting over loopback TCP and optionally over TLS
 * without certificate checks. Construction connects and, for TLS, completes the handshake at once.
 * send writes whole requests. read_reply parses one response from pending_, which keeps leftover
 * bytes between calls. take, read_to_end and closed_within read raw bytes and share the same
 * buffer. receive gives both transports one set of results that the readers rely on. http_exchange
 * and connect_until_served wrap a whole connection for one request.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <openssl/ssl.h>

namespace vantaro::control_unit::testing {

HttpTestClient::HttpTestClient(std::uint16_t port, bool tls, int receive_buffer) {
    // Only this thread: a server thread that does not guard itself must still be caught out.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocking SIGPIPE makes a write to a closed connection, including one inside SSL_write,
    // return an error rather than end the test process.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Before connecting, so that the window offered to the server is small from the start.
    if (fd_ >= 0 && receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    // A five-second receive timeout keeps a silent server from hanging the test; reads then end
    // with -1 instead of blocking.
    set_receive_timeout(std::chrono::seconds(5));
    if (tls) {
        context_ = SSL_CTX_new(TLS_client_method());
        // Any server certificate is accepted. Because the handshake runs at once, a server that
        // refuses TLS makes the constructor throw.
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    }
}

HttpTestClient::~HttpTestClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
}

// Splits milliseconds into seconds and microseconds, e.g. 1500 ms becomes 1 s and 500000 µs; a
// zero limit turns the timeout off.
void HttpTestClient::set_receive_timeout(std::chrono::milliseconds limit) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// Loops over partial writes and returns false at the first failed or empty write, leaving whatever
// was already sent on the wire.
bool HttpTestClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const long sent = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                          : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// With TLS, a close_notify is sent first. The TCP half-close then lets the server see end of input
// while replies can still be read.
void HttpTestClient::shutdown_send() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
}

// Returns the byte count; 0 for an orderly close, a reset or a TLS failure; and -1 for a timeout
// or other error. Callers use this to tell a closed connection from a silent one.
long HttpTestClient::receive(char* data, std::size_t size) {
    if (ssl_ != nullptr) {
        const int received = SSL_read(ssl_, data, static_cast<int>(size));
        if (received > 0) return received;
        const int error = SSL_get_error(ssl_, received);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        // EAGAIN here is the receive timeout firing beneath the TLS layer.
        if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        return error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL ? 0 : -1;
    }
    const long received = ::recv(fd_, data, size, 0);
    // A reset counts as closed, like an orderly end.
    if (received < 0 && errno == ECONNRESET) return 0;
    return received;
}

// Bytes beyond one reply stay in pending_, so later calls read pipelined replies in turn. The
// status comes from characters 9 to 11 of the status line, e.g. "HTTP/1.1 404 Not Found" gives
// 404.
MaybeReply HttpTestClient::read_reply(bool to_head) {
    char chunk[4096];
    std::size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        const long received = receive(chunk, sizeof chunk);
        if (received <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<std::size_t>(received));
    }
    HttpReply reply;
    const std::string head = pending_.substr(0, header_end);
    pending_.erase(0, header_end + 4);
    std::size_t line_end = head.find("\r\n");
    reply.status = std::stoi(head.substr(9, 3));
    // line_end always points at the CRLF before the next header line. For the last line, next is
    // npos and substr takes the rest of the head. Names are lowercased, and a repeated header
    // keeps its last value.
    while (line_end != std::string::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next - line_end - 2);
        const auto colon = line.find(':');
        reply.headers[boost::algorithm::to_lower_copy(line.substr(0, colon))] =
            boost::algorithm::trim_copy(line.substr(colon + 1));
        line_end = next;
    }
    // to_head is for replies to HEAD, which carry a Content-Length but no body; without that
    // header the body is empty.
    const std::size_t length =
        reply.headers.count("content-length") && !to_head ? std::stoul(reply.headers["content-length"]) : 0;
    while (pending_.size() < length) {
        const long received = receive(chunk, sizeof chunk);
        if (received <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<std::size_t>(received));
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
}

// Reads one chunk of at most at_most bytes into pending_, so a test can drain a reply slowly;
// returns receive's code.
long HttpTestClient::take(std::size_t at_most) {
    std::string chunk(at_most, '\0');
    const long received = receive(chunk.data(), chunk.size());
    if (received > 0) pending_.append(chunk.data(), static_cast<std::size_t>(received));
    return received;
}

// Reads until the peer closes; a timeout gives nullopt. The result includes bytes left over from
// earlier reads, and pending_ is emptied.
std::optional<std::string> HttpTestClient::read_to_end() {
    char chunk[4096];
    long received;
    while ((received = receive(chunk, sizeof chunk)) > 0) pending_.append(chunk, static_cast<std::size_t>(received));
    if (received < 0) return std::nullopt;
    return std::exchange(pending_, {});
}

// The limit applies to each wait, so steady data keeps it reading. It returns true only when a
// close is seen, and afterwards the usual five-second timeout is restored.
bool HttpTestClient::closed_within(std::chrono::milliseconds limit) {
    set_receive_timeout(limit);
    char chunk[4096];
    long received;
    while ((received = receive(chunk, sizeof chunk)) > 0) {
    }
    set_receive_timeout(std::chrono::seconds(5));
    return received == 0;
}

// The caller's headers follow Host. Content-Length is added only for a non-empty body, so an empty
// body sends none.
std::string HttpTestClient::request(std::string_view method, std::string_view target,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view body) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

// Opens one fresh connection per exchange. It returns nullopt when sending fails or the reply is
// incomplete, while a failed connect or handshake throws.
MaybeReply http_exchange(std::uint16_t port, const std::string& request, bool tls) {
    HttpTestClient client(port, tls);
    if (!client.send(request)) return std::nullopt;
    return client.read_reply();
}

// At least one attempt is made. Connections that fail to connect or handshake, or that answer
// other than 200, are dropped and retried every 50 ms until the deadline. The returned client has
// already consumed that first reply.
std::unique_ptr<HttpTestClient> connect_until_served(std::uint16_t port, const std::string& request, bool tls,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        try {
            auto client = std::make_unique<HttpTestClient>(port, tls);
            if (client->send(request)) {
                const auto reply = client->read_reply();
                if (reply && reply->status == 200) return client;
            }
        } catch (const std::runtime_error&) {
            // Closed before or during the TLS handshake.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

}  // namespace vantaro::control_unit::testing
