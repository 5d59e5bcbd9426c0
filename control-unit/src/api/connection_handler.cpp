#include "api/connection_handler.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "connection.hpp"

namespace vantaro::control_unit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Clients that get more sessions than this beyond the limit are closed without a reply.
constexpr std::size_t kMaxRefusingSessions = 4;

// A connected socket, plain or TLS, whose every wait ends at the deadline. It is the stream
// that Beast reads requests from and writes replies to, synchronously.
class Socket {
public:
    Socket(int fd, SSL_CTX* tls) : fd_(fd) {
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
    ~Socket() {
        close();
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void expires_after(Clock::duration duration) { deadline_ = Clock::now() + duration; }

    bool handshake() {
        if (ssl_ == nullptr) return true;
        beast::error_code error;
        run_tls([this] { return SSL_accept(ssl_); }, error);
        return !error;
    }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, beast::error_code& error) {
        const auto buffer = first<asio::mutable_buffer>(buffers);
        if (ssl_ == nullptr) {
            return static_cast<std::size_t>(
                run_plain(POLLIN, [&] { return ::recv(fd_, buffer.data(), buffer.size(), 0); }, error));
        }
        std::size_t done = 0;
        run_tls([&] { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), &done); }, error);
        return error ? 0 : done;
    }

    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, beast::error_code& error) {
        const auto buffer = first<asio::const_buffer>(buffers);
        if (ssl_ == nullptr) {
            return static_cast<std::size_t>(run_plain(
                POLLOUT, [&] { return ::send(fd_, buffer.data(), buffer.size(), MSG_NOSIGNAL); }, error));
        }
        std::size_t done = 0;
        run_tls([&] { return SSL_write_ex(ssl_, buffer.data(), buffer.size(), &done); }, error);
        return error ? 0 : done;
    }

    // Beast's synchronous algorithms take either form.
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return or_throw([&](beast::error_code& error) { return read_some(buffers, error); });
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return or_throw([&](beast::error_code& error) { return write_some(buffers, error); });
    }

    // Sends close_notify (without waiting for the client's) and half-closes.
    void shutdown_send() {
        if (ssl_ != nullptr) {
            SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
            beast::error_code ignored;
            run_tls([this] { return SSL_shutdown(ssl_); }, ignored);
        }
        ::shutdown(fd_, SHUT_WR);
    }

    // Reads and drops raw bytes until the client goes or the deadline passes.
    void drain() {
        std::array<char, 4096> scratch{};
        beast::error_code error;
        while (!error) run_plain(POLLIN, [&] { return ::recv(fd_, scratch.data(), scratch.size(), 0); }, error);
    }

    void close() {
        std::lock_guard lock(close_mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // From another thread: wakes and ends every wait of the owner. The lock keeps it from
    // hitting a descriptor number that was closed and handed out again.
    void abort() {
        std::lock_guard lock(close_mutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    // Beast hands over one buffer at a time for reads; a partial write of the first one is fine.
    template <typename Buffer, typename Buffers>
    static Buffer first(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const Buffer buffer(*it);
            if (buffer.size() != 0) return buffer;
        }
        return Buffer();
    }

    template <typename Operation>
    static std::size_t or_throw(Operation operation) {
        beast::error_code error;
        const std::size_t done = operation(error);
        if (error) throw beast::system_error(error);
        return done;
    }

    bool wait(short events, beast::error_code& error) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        pollfd entry{fd_, events, 0};
        const int ready = left > 0 ? ::poll(&entry, 1, static_cast<int>(left)) : 0;
        if (ready == 0) error = beast::error::timeout;
        if (ready < 0 && errno != EINTR) error.assign(errno, boost::system::system_category());
        return !error;
    }

    template <typename Call>
    long run_plain(short events, Call call, beast::error_code& error) {
        while (true) {
            const long done = call();
            if (done > 0) return done;
            if (done == 0) {
                error = asio::error::eof;
                return 0;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                error.assign(errno, boost::system::system_category());
                return 0;
            }
            if (!wait(events, error)) return 0;
        }
    }

    template <typename Call>
    void run_tls(Call call, beast::error_code& error) {
        while (true) {
            ERR_clear_error();
            const int result = call();
            if (result > 0) return;
            switch (SSL_get_error(ssl_, result)) {
                case SSL_ERROR_WANT_READ:
                    if (!wait(POLLIN, error)) return;
                    break;
                case SSL_ERROR_WANT_WRITE:
                    if (!wait(POLLOUT, error)) return;
                    break;
                case SSL_ERROR_ZERO_RETURN:
                    error = asio::error::eof;
                    return;
                default:
                    // Includes a client that ends the connection without close_notify.
                    error = asio::error::eof;
                    ERR_clear_error();
                    return;
            }
        }
    }

    int fd_;
    std::mutex close_mutex_;
    SSL* ssl_ = nullptr;
    Clock::time_point deadline_ = Clock::now();
};

bool is_malformed_request(const beast::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

bool is_header_text(std::string_view text) { return text.find_first_of("\r\n\0", 0, 3) == std::string_view::npos; }

bool is_valid(const HttpResponse& response) {
    if (response.status < 100 || response.status > 599 || !is_header_text(response.content_type)) return false;
    for (const auto& [name, value] : response.headers) {
        if (name.empty() || !is_header_text(name) || !is_header_text(value) ||
            name.find_first_of(" \t:") != std::string::npos) {
            return false;
        }
    }
    return true;
}

class Session {
public:
    Session(Connection&& connection, const HttpRouter& router, const ConnectionOptions& options,
            const std::atomic<bool>& stopping, bool refuse)
        : tls_(std::move(connection.tls)),
          socket_(connection.fd, tls_.get()),
          router_(router),
          options_(options),
          stopping_(stopping),
          refuse_(refuse) {}

    void serve() {
        try {
            serve_requests();
        } catch (...) {
            // A broken connection must never end the service.
        }
        socket_.close();
    }

    void abort() { socket_.abort(); }

private:
    void serve_requests() {
        socket_.expires_after(options_.read_timeout);
        if (!socket_.handshake()) return;
        beast::flat_buffer buffer;
        while (!stopping_) {
            beast::error_code error;
            if (buffer.size() == 0) {
                socket_.expires_after(options_.idle_timeout);
                buffer.commit(socket_.read_some(buffer.prepare(4096), error));
                if (error) return;
            }
            socket_.expires_after(options_.read_timeout);
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
            parser.body_limit(options_.body_limit);
            http::read(socket_, buffer, parser, error);
            if (error == http::error::header_limit) return refuse(431, "Request header too large");
            if (error == http::error::body_limit) return refuse(413, "Request body too large");
            if (is_malformed_request(error)) return refuse(400, "Malformed request");
            if (error) return;

            auto& message = parser.get();
            const HttpResponse response = refuse_ ? error_response(503, "Too many connections") : route(message);
            const bool keep_alive = message.keep_alive() && !response.close_connection;
            if (!write(response, message.version(), keep_alive)) return;
            if (!keep_alive) return close_gracefully();
        }
    }

    HttpResponse route(http::request<http::string_body>& message) {
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(message.body());
        HttpResponse response = router_.handle(request);
        if (!is_valid(response)) return error_response(500, "The handler made an invalid reply");
        return response;
    }

    bool write(const HttpResponse& response, unsigned version, bool keep_alive) {
        http::response<http::string_body> message;
        message.version(version);
        message.result(static_cast<unsigned>(response.status));
        if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
        for (const auto& [name, value] : response.headers) message.insert(name, value);
        message.keep_alive(keep_alive);
        message.body() = response.body;
        message.prepare_payload();
        socket_.expires_after(options_.write_timeout);
        beast::error_code error;
        http::write(socket_, message, error);
        return !error || error == http::error::end_of_stream;
    }

    void refuse(int status, std::string_view text) {
        if (write(error_response(status, text), 11, false)) close_gracefully();
    }

    // Unread request bytes would turn the close into a reset that can destroy the reply before
    // the client has read it, so wait (bounded) for the client to go first.
    void close_gracefully() {
        socket_.expires_after(options_.write_timeout);
        socket_.shutdown_send();
        socket_.expires_after(options_.read_timeout);
        socket_.drain();
    }

    TlsContext tls_;
    Socket socket_;
    const HttpRouter& router_;
    const ConnectionOptions& options_;
    const std::atomic<bool>& stopping_;
    const bool refuse_;
};

}  // namespace

struct ConnectionHandler::Impl {
    struct Slot {
        std::shared_ptr<Session> session;
        bool refusing;
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };

    std::shared_ptr<const HttpRouter> router;
    ConnectionOptions options;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<Slot> slots;  // a session lives, with its socket, until its slot is removed after the join
};

ConnectionHandler::ConnectionHandler(std::shared_ptr<const HttpRouter> router, ConnectionOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->router = std::move(router);
    impl_->options = options;
}

ConnectionHandler::~ConnectionHandler() { stop(); }

void ConnectionHandler::handle(Connection&& connection) {
    std::lock_guard lock(impl_->mutex);
    impl_->slots.remove_if([](const Impl::Slot& slot) { return slot.finished->load(); });
    std::size_t serving = 0;
    std::size_t refusing = 0;
    for (const auto& slot : impl_->slots) ++(slot.refusing ? refusing : serving);
    const bool refuse = serving >= impl_->options.max_connections;
    if (impl_->stopping || (refuse && refusing >= kMaxRefusingSessions)) {
        ::close(connection.fd);
        return;
    }
    try {
        auto session = std::make_shared<Session>(std::move(connection), *impl_->router, impl_->options,
                                                 impl_->stopping, refuse);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread([session, finished] {
            // OpenSSL writes with write(), so a client that goes away mid-reply would raise SIGPIPE,
            // whose default action ends the process; blocked, the write fails with EPIPE instead.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            session->serve();
            finished->store(true);
        });
        impl_->slots.push_back({std::move(session), refuse, std::move(finished), std::move(thread)});
    } catch (const std::exception&) {
        // Out of threads or memory: this connection is dropped (its socket closed), the service goes on.
    }
}

void ConnectionHandler::stop() {
    std::list<Impl::Slot> slots;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (auto& slot : impl_->slots) slot.session->abort();
        slots.swap(impl_->slots);
    }
    slots.clear();  // joins
}

std::shared_ptr<ConnectionHandler> create_connection_handler(std::shared_ptr<const HttpRouter> router,
                                                             ConnectionOptions options) {
    return std::make_shared<ConnectionHandler>(std::move(router), options);
}

}  // namespace vantaro::control_unit
