#include "api/connection_handler.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

#include "connection.hpp"

namespace vantaro::control_unit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Clients that get more sessions than this beyond the limit are closed without a reply.
constexpr std::size_t kMaxRefusingSessions = 4;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct OpResult {
    beast::error_code error;
    std::size_t bytes = 0;
};

class SessionBase {
public:
    explicit SessionBase(std::unique_ptr<asio::io_context> context) : context_(std::move(context)) {}
    virtual ~SessionBase() = default;
    SessionBase(const SessionBase&) = delete;
    SessionBase& operator=(const SessionBase&) = delete;

    virtual void serve() = 0;
    // Runs inside the session's own io_context only, so it never races the session.
    virtual void cancel() = 0;

    asio::io_context& context() { return *context_; }

protected:
    // Runs one asynchronous operation to its end on the calling thread; every operation has a
    // deadline, so this never blocks for longer than the deadline.
    template <typename Initiate>
    OpResult run(Initiate&& initiate) {
        std::optional<OpResult> result;
        initiate([&result](beast::error_code error, std::size_t bytes = 0) { result = OpResult{error, bytes}; });
        context_->restart();
        context_->run();
        return result.value_or(OpResult{asio::error::operation_aborted});
    }

    std::unique_ptr<asio::io_context> context_;
};

bool is_malformed_request(const beast::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

bool is_header_text(std::string_view text) { return text.find_first_of("\r\n\0", 0, 3) == std::string_view::npos; }

http::response<http::string_body> to_message(const HttpResponse& response, unsigned version, bool keep_alive) {
    http::response<http::string_body> message;
    message.version(version);
    message.result(static_cast<unsigned>(response.status));
    if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) message.insert(name, value);
    message.keep_alive(keep_alive);
    message.body() = response.body;
    message.prepare_payload();
    return message;
}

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

template <typename Stream>
class Session final : public SessionBase {
public:
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    Session(Connection&& connection, const HttpRouter& router, const ConnectionOptions& options,
            const std::atomic<bool>& stopping, bool refuse)
        : SessionBase(std::move(connection.context)),
          tls_(std::move(connection.tls)),
          stream_(make_stream(std::move(connection.socket))),
          router_(router),
          options_(options),
          stopping_(stopping),
          refuse_(refuse) {}

    void serve() override {
        beast::error_code ignored;
        socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (kTls) {
            lowest().expires_after(options_.read_timeout);
            const auto handshake = run([this](auto handler) {
                stream_.async_handshake(asio::ssl::stream_base::server, std::move(handler));
            });
            if (handshake.error) return close();
        }
        beast::flat_buffer buffer;
        while (!stopping_) {
            if (buffer.size() == 0) {
                lowest().expires_after(options_.idle_timeout);
                const auto first = run([&](auto handler) {
                    stream_.async_read_some(buffer.prepare(4096), std::move(handler));
                });
                if (first.error) return close();
                buffer.commit(first.bytes);
            }
            lowest().expires_after(options_.read_timeout);
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
            parser.body_limit(options_.body_limit);
            const auto read = run([&](auto handler) { http::async_read(stream_, buffer, parser, std::move(handler)); });
            if (read.error == http::error::header_limit) return refuse(431, "Request header too large");
            if (read.error == http::error::body_limit) return refuse(413, "Request body too large");
            if (is_malformed_request(read.error)) return refuse(400, "Malformed request");
            if (read.error) return close();

            auto& message = parser.get();
            HttpResponse response = refuse_ ? error_response(503, "Too many connections") : route(message);
            const bool keep_alive = message.keep_alive() && !response.close_connection;
            if (!write(response, message.version(), keep_alive)) return close();
            if (!keep_alive) return close_gracefully();
        }
        close();
    }

    void cancel() override { lowest().close(); }

private:
    Stream make_stream(tcp::socket socket) {
        if constexpr (kTls) {
            return Stream(std::move(socket), *tls_);
        } else {
            return Stream(std::move(socket));
        }
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    tcp::socket& socket() { return lowest().socket(); }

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
        auto message = to_message(response, version, keep_alive);
        lowest().expires_after(options_.write_timeout);
        const auto written = run([&](auto handler) { http::async_write(stream_, message, std::move(handler)); });
        return !written.error || written.error == http::error::end_of_stream;
    }

    void refuse(int status, std::string_view text) {
        if (write(error_response(status, text), 11, false)) {
            close_gracefully();
        } else {
            close();
        }
    }

    // Half-closes and reads until the client goes, so that unread request bytes do not turn the
    // close into a reset that could destroy the reply before the client has read it.
    void close_gracefully() {
        if constexpr (kTls) {
            // Send close_notify without waiting for the client's.
            SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
            lowest().expires_after(options_.write_timeout);
            run([this](auto handler) { stream_.async_shutdown(std::move(handler)); });
        }
        beast::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        lowest().expires_after(options_.read_timeout);
        std::array<char, 4096> scratch{};
        while (!stopping_ && !run([&](auto handler) {
                                lowest().async_read_some(asio::buffer(scratch), std::move(handler));
                            }).error) {
        }
        close();
    }

    void close() { lowest().close(); }

    std::shared_ptr<asio::ssl::context> tls_;
    Stream stream_;
    const HttpRouter& router_;
    const ConnectionOptions& options_;
    const std::atomic<bool>& stopping_;
    const bool refuse_;
};

}  // namespace

struct ConnectionHandler::Impl {
    struct Slot {
        std::shared_ptr<SessionBase> session;
        bool refusing;
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };

    void reap_finished() {
        slots.remove_if([](Slot& slot) { return slot.finished->load(); });
    }

    std::shared_ptr<const HttpRouter> router;
    ConnectionOptions options;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::list<Slot> slots;
};

ConnectionHandler::ConnectionHandler(std::shared_ptr<const HttpRouter> router, ConnectionOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->router = std::move(router);
    impl_->options = options;
}

ConnectionHandler::~ConnectionHandler() { stop(); }

void ConnectionHandler::handle(Connection&& connection) {
    std::lock_guard lock(impl_->mutex);
    impl_->reap_finished();
    if (impl_->stopping) return;
    std::size_t serving = 0;
    std::size_t refusing = 0;
    for (const auto& slot : impl_->slots) ++(slot.refusing ? refusing : serving);
    const bool refuse = serving >= impl_->options.max_connections;
    if (refuse && refusing >= kMaxRefusingSessions) return;

    std::shared_ptr<SessionBase> session;
    if (connection.tls) {
        session = std::make_shared<Session<TlsStream>>(std::move(connection), *impl_->router, impl_->options,
                                                       impl_->stopping, refuse);
    } else {
        session = std::make_shared<Session<PlainStream>>(std::move(connection), *impl_->router, impl_->options,
                                                         impl_->stopping, refuse);
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([session, finished] {
        try {
            session->serve();
        } catch (...) {
            // A broken connection must never end the service; the socket closes with the session.
        }
        finished->store(true);
    });
    impl_->slots.push_back({std::move(session), refuse, std::move(finished), std::move(thread)});
}

void ConnectionHandler::stop() {
    std::list<Impl::Slot> slots;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (auto& slot : impl_->slots) {
            // A raw pointer: the io_context belongs to the session, so a shared one would never be freed.
            asio::post(slot.session->context(), [session = slot.session.get()] { session->cancel(); });
        }
        slots.swap(impl_->slots);
    }
    slots.clear();  // joins
}

std::shared_ptr<ConnectionHandler> create_connection_handler(std::shared_ptr<const HttpRouter> router,
                                                             ConnectionOptions options) {
    return std::make_shared<ConnectionHandler>(std::move(router), options);
}

}  // namespace vantaro::control_unit
