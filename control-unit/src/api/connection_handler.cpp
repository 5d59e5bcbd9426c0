#include "api/connection_handler.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "socket.hpp"

namespace vantaro::control_unit {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Connections beyond the bound, while every held one is busy, are answered 503 by at most this
// many threads at once; further ones are closed without a reply.
constexpr std::size_t kMaxRefusingSessions = 4;

// Enough for parsing, routing, the JSON mapping and a TLS handshake; a thousand connections must
// not reserve a thousand default (8 MiB) stacks. AddressSanitizer's red zones need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kThreadStackSize = 1024 * 1024;
#else
constexpr std::size_t kThreadStackSize = 256 * 1024;
#endif

// How long make_room() waits for the closed connection's thread to give its descriptor back.
constexpr auto kMakeRoomWait = std::chrono::seconds(1);

constexpr std::size_t kReadSize = 4096;

// A joinable thread with a small stack, joined on destruction. SIGPIPE is blocked in it.
class ConnectionThread {
public:
    explicit ConnectionThread(std::function<void()> body) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kThreadStackSize);
        auto owned = std::make_unique<std::function<void()>>(std::move(body));
        const int error = pthread_create(&thread_, &attributes, &ConnectionThread::run, owned.get());
        pthread_attr_destroy(&attributes);
        if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot start a connection thread");
        owned.release();
    }
    ~ConnectionThread() { pthread_join(thread_, nullptr); }
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

private:
    static void* run(void* argument) {
        const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
        // OpenSSL writes with write(), so a client that goes away mid-reply would raise SIGPIPE,
        // whose default action ends the process; blocked, the write fails with EPIPE instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        try {
            (*body)();
        } catch (...) {
            // A broken connection must never end the service.
        }
        return nullptr;
    }

    pthread_t thread_{};
};

// Lets at most `limit` requests be handled at once (none when 0); the others wait their turn.
class ServingGate {
public:
    explicit ServingGate(std::size_t limit) : limit_(limit) {}

    // A turn taken with enter(), given back when it goes.
    class Turn {
    public:
        explicit Turn(ServingGate& gate) : gate_(gate) {}
        ~Turn() { gate_.leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        ServingGate& gate_;
    };

    // Waits for a turn; false once closed.
    bool enter() {
        if (limit_ == 0) return true;
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [this] { return closed_ || serving_ < limit_; });
        if (closed_) return false;
        ++serving_;
        return true;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        turn_.notify_all();
    }

private:
    void leave() {
        if (limit_ == 0) return;
        {
            std::lock_guard lock(mutex_);
            --serving_;
        }
        turn_.notify_one();
    }

    const std::size_t limit_;
    std::mutex mutex_;  // guards serving_ and closed_
    std::condition_variable turn_;
    std::size_t serving_ = 0;
    bool closed_ = false;
};

// What the handler and all its sessions share; it outlives every session.
struct Shared {
    Shared(std::shared_ptr<const HttpRouter> router_, ConnectionOptions options_)
        : router(std::move(router_)), options(options_) {}

    std::shared_ptr<const HttpRouter> router;
    ConnectionOptions options;
    std::atomic<bool> stopping{false};
    ServingGate gate{options.max_serving};
    std::mutex mutex;                // guards the slots and each session's `finished`
    std::condition_variable closed;  // a session has closed its socket
};

struct Refusal {
    int status;
    std::string_view text;
};

bool is_malformed_request(const beast::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

std::optional<Refusal> read_refusal(const beast::error_code& error) {
    if (error == http::error::header_limit) return Refusal{431, "Request header too large"};
    if (error == http::error::body_limit) return Refusal{413, "Request body too large"};
    if (is_malformed_request(error)) return Refusal{400, "Malformed request"};
    return std::nullopt;
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Only one final "chunked" tells where a body ends. Any other reading of Transfer-Encoding is a
// guess, and what one server along the way takes for a body another takes for the next request.
std::optional<Refusal> framing_refusal(const http::request_parser<http::string_body>& parser) {
    const auto& header = parser.get();
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool unknown = false;
    bool malformed = false;
    bool present = false;
    const auto [first, last] = header.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        present = true;
        std::string_view rest = field->value();
        while (true) {
            const auto comma = rest.find(',');
            const auto element = trim(rest.substr(0, comma));
            if (!element.empty()) {
                ++codings;
                const auto name = trim(element.substr(0, element.find(';')));
                if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
                    malformed = true;
                } else if (boost::algorithm::iequals(name, "chunked")) {
                    ++chunked;
                    malformed = malformed || name.size() != element.size();  // chunked takes no parameters
                } else {
                    unknown = true;
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!present) return std::nullopt;
    if (header.version() < 11) return Refusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
    if (header.count(http::field::content_length) != 0) {
        return Refusal{400, "Both Transfer-Encoding and Content-Length"};
    }
    if (malformed || codings == 0) return Refusal{400, "Malformed Transfer-Encoding"};
    if (unknown) return Refusal{501, "Transfer coding not implemented"};
    // Applied twice, or read otherwise by the parser.
    if (chunked != 1 || !parser.chunked()) return Refusal{400, "Malformed Transfer-Encoding"};
    return std::nullopt;
}

bool is_header_text(std::string_view text) { return text.find_first_of("\r\n\0", 0, 3) == std::string_view::npos; }

// Fields that frame the reply are the server's to write.
bool is_framing_field(std::string_view name) {
    return boost::algorithm::iequals(name, "content-length") || boost::algorithm::iequals(name, "transfer-encoding") ||
           boost::algorithm::iequals(name, "connection");
}

bool is_valid(const HttpResponse& response) {
    if (response.status < 100 || response.status > 599 || !is_header_text(response.content_type)) return false;
    for (const auto& [name, value] : response.headers) {
        if (name.empty() || !is_header_text(name) || !is_header_text(value) ||
            name.find_first_of(" \t:") != std::string::npos || is_framing_field(name)) {
            return false;
        }
    }
    return true;
}

class Session {
public:
    Session(Connection&& connection, Shared& shared, bool refusing)
        : tls_(std::move(connection.tls)),
          socket_(connection.fd, tls_.get()),
          shared_(shared),
          options_(shared.options),
          refusing_(refusing) {}

    // On the connection thread.
    void serve() {
        try {
            serve_requests();
        } catch (...) {
            // A broken connection must never end the service.
        }
        socket_.close();
        {
            std::lock_guard lock(shared_.mutex);
            finished_ = true;
        }
        shared_.closed.notify_all();
    }

    void reset_connection() { socket_.reset_connection(); }

    bool refusing() const { return refusing_; }
    // Under the shared lock.
    bool finished() const { return finished_; }
    bool evicted() const { return phase_.load() == Phase::EVICTED; }
    // The time since which the connection has waited for a request; none while it is busy with one.
    std::optional<Clock::time_point> waiting_since() const {
        if (phase_.load() != Phase::WAITING) return std::nullopt;
        return waiting_since_.load();
    }

    // From the handler: ends the connection if it still waits for a request.
    bool evict() {
        Phase expected = Phase::WAITING;
        if (!phase_.compare_exchange_strong(expected, Phase::EVICTED)) return false;
        socket_.reset_connection();
        return true;
    }

private:
    // WAITING: for the TLS handshake, the next request or the end of its header; the connection
    // may be closed to make room. BUSY: from a complete header to the reply. EVICTED: closed.
    enum class Phase { WAITING, BUSY, EVICTED };

    // False when the connection was evicted meanwhile.
    bool begin_request() {
        Phase expected = Phase::WAITING;
        return phase_.compare_exchange_strong(expected, Phase::BUSY);
    }
    void wait_for_request() {
        waiting_since_.store(Clock::now());
        Phase expected = Phase::BUSY;
        phase_.compare_exchange_strong(expected, Phase::WAITING);
    }

    void serve_requests() {
        socket_.expires_after(options_.read_timeout);
        if (!socket_.handshake()) return;
        beast::flat_buffer buffer;
        bool kept_alive = false;
        while (!shared_.stopping) {
            beast::error_code error;
            if (buffer.size() == 0) {
                socket_.expires_after(options_.idle_timeout);
                if (kept_alive && !socket_.await_bytes(error)) return;
                buffer.commit(socket_.read_some(buffer.prepare(kReadSize), error));
                if (error) return;
            }
            socket_.expires_after(options_.read_timeout);
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
            parser.body_limit(options_.body_limit);
            http::read_header(socket_, buffer, parser, error);
            // The request line is parsed first, so a refused HEAD is known as such.
            const bool head = parser.get().method() == http::verb::head;
            if (error) return refuse(read_refusal(error), head);
            if (!begin_request()) return;
            if (const auto refusal = header_refusal(parser)) return refuse(refusal, head);
            if (refusing_) return refuse(Refusal{503, "Too many connections"}, head);
            if (!parser.is_done()) {
                if (expects_continue(parser) && buffer.size() == 0 && !send("HTTP/1.1 100 Continue\r\n\r\n", {})) {
                    return;
                }
                http::read(socket_, buffer, parser, error);
                if (error) return refuse(read_refusal(error), head);
            }

            auto& message = parser.get();
            if (!shared_.gate.enter()) return;
            const HttpResponse response = [&] {
                const ServingGate::Turn turn(shared_.gate);
                return route(message);
            }();
            const bool keep_alive = message.keep_alive() && !response.close_connection;
            if (!write(response, message.version(), keep_alive, head)) return;
            if (!keep_alive) return close_gracefully();
            wait_for_request();
            kept_alive = true;
        }
    }

    // Refusals that are known once the header is in, before any of the body is read.
    static std::optional<Refusal> header_refusal(const http::request_parser<http::string_body>& parser) {
        if (auto refusal = framing_refusal(parser)) return refusal;
        const auto& header = parser.get();
        const auto expect = header.find(http::field::expect);
        // An HTTP/1.0 client cannot be asked to wait, so its expectation is ignored.
        if (expect != header.end() && header.version() >= 11 &&
            !boost::algorithm::iequals(trim(expect->value()), "100-continue")) {
            return Refusal{417, "Only 100-continue is supported"};
        }
        return std::nullopt;
    }

    // A client that asked may wait for our word before it sends the body; bytes that arrived already
    // show that it did not wait.
    static bool expects_continue(const http::request_parser<http::string_body>& parser) {
        const auto& header = parser.get();
        return header.version() >= 11 && header.find(http::field::expect) != header.end();
    }

    HttpResponse route(http::request<http::string_body>& message) {
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(message.body());
        HttpResponse response = shared_.router->handle(request);
        if (!is_valid(response)) return error_response(500, "The handler made an invalid reply");
        return response;
    }

    bool send(std::string_view head, std::string_view body) {
        socket_.expires_after(options_.write_timeout);
        beast::error_code error;
        socket_.send(head, body, error);
        return !error;
    }

    // The status line and header fields go out together with the body, in one write.
    bool write(const HttpResponse& response, unsigned version, bool keep_alive, bool head_only) {
        head_.clear();
        auto out = std::back_inserter(head_);
        fmt::format_to(out, "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, response.status,
                       reason_phrase(response.status));
        if (!response.content_type.empty()) fmt::format_to(out, "Content-Type: {}\r\n", response.content_type);
        for (const auto& [name, value] : response.headers) fmt::format_to(out, "{}: {}\r\n", name, value);
        if (version >= 11 && !keep_alive) head_ += "Connection: close\r\n";
        if (version < 11 && keep_alive) head_ += "Connection: keep-alive\r\n";
        const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
        if (!bodiless) fmt::format_to(out, "Content-Length: {}\r\n", response.body.size());
        head_ += "\r\n";
        // A reply to HEAD describes the body it leaves out.
        return send(head_, bodiless || head_only ? std::string_view() : std::string_view(response.body));
    }

    void refuse(std::optional<Refusal> refusal, bool head) {
        if (!refusal) return;
        const HttpResponse response = error_response(refusal->status, refusal->text);
        if (write(response, 11, false, head)) close_gracefully();
    }

    // Unread request bytes would turn the close into a reset that can destroy the reply before
    // the client has read it, so wait (bounded) for the client to go first. Meanwhile the
    // connection only idles and may make room for others.
    void close_gracefully() {
        wait_for_request();
        socket_.expires_after(options_.write_timeout);
        socket_.shutdown_send();
        socket_.expires_after(options_.read_timeout);
        socket_.drain();
    }

    TlsContext tls_;
    Socket socket_;
    Shared& shared_;
    const ConnectionOptions& options_;
    const bool refusing_;
    std::atomic<Phase> phase_{Phase::WAITING};
    std::atomic<Clock::time_point> waiting_since_{Clock::now()};
    bool finished_ = false;  // guarded by the shared lock
    std::string head_;       // kept between replies for its capacity
};

}  // namespace

struct ConnectionHandler::Impl {
    struct Slot {
        std::shared_ptr<Session> session;
        std::unique_ptr<ConnectionThread> thread;  // joined first when the slot goes
    };

    explicit Impl(std::shared_ptr<const HttpRouter> router, ConnectionOptions options)
        : shared(std::move(router), options) {}

    // Under the shared lock: the waiting connection that has waited longest, now closed.
    std::shared_ptr<Session> evict_oldest() {
        for (std::size_t attempt = 0; attempt < slots.size(); ++attempt) {
            std::shared_ptr<Session> oldest;
            Clock::time_point oldest_since;
            for (const auto& slot : slots) {
                if (slot.session->refusing() || slot.session->finished()) continue;
                const auto since = slot.session->waiting_since();
                if (since && (!oldest || *since < oldest_since)) {
                    oldest = slot.session;
                    oldest_since = *since;
                }
            }
            if (!oldest) return nullptr;
            if (oldest->evict()) return oldest;  // else it has just begun a request: look again
        }
        return nullptr;
    }

    Shared shared;
    std::list<Slot> slots;  // a session lives, with its socket, until its slot is removed after the join
};

ConnectionHandler::ConnectionHandler(std::shared_ptr<const HttpRouter> router, ConnectionOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

ConnectionHandler::~ConnectionHandler() { stop(); }

void ConnectionHandler::handle(Connection&& connection) {
    std::list<Impl::Slot> ended;  // joined after the lock is released
    std::lock_guard lock(impl_->shared.mutex);
    auto& slots = impl_->slots;
    for (auto it = slots.begin(); it != slots.end();) {
        const auto next = std::next(it);
        if (it->session->finished()) ended.splice(ended.end(), slots, it);
        it = next;
    }
    std::size_t held = 0;
    std::size_t refusing = 0;
    for (const auto& slot : slots) {
        if (slot.session->refusing()) {
            ++refusing;
        } else if (!slot.session->evicted()) {
            ++held;
        }
    }
    const bool refuse = held >= impl_->shared.options.max_connections && impl_->evict_oldest() == nullptr;
    if (impl_->shared.stopping || (refuse && refusing >= kMaxRefusingSessions)) {
        ::close(connection.fd);
        return;
    }
    try {
        auto session = std::make_shared<Session>(std::move(connection), impl_->shared, refuse);
        auto thread = std::make_unique<ConnectionThread>([session] { session->serve(); });
        slots.push_back({std::move(session), std::move(thread)});
    } catch (const std::exception&) {
        // Out of threads or memory: this connection is dropped (its socket closed), the service goes on.
    }
}

bool ConnectionHandler::make_room() {
    std::unique_lock lock(impl_->shared.mutex);
    const auto evicted = impl_->evict_oldest();
    if (!evicted) return false;
    impl_->shared.closed.wait_for(lock, kMakeRoomWait, [&] { return evicted->finished(); });
    return true;
}

void ConnectionHandler::stop() {
    std::list<Impl::Slot> slots;
    {
        std::lock_guard lock(impl_->shared.mutex);
        impl_->shared.stopping = true;
        for (auto& slot : impl_->slots) slot.session->reset_connection();
        slots.swap(impl_->slots);
    }
    impl_->shared.gate.close();
    slots.clear();  // joins
}

std::shared_ptr<ConnectionHandler> create_connection_handler(std::shared_ptr<const HttpRouter> router,
                                                             ConnectionOptions options) {
    return std::make_shared<ConnectionHandler>(std::move(router), options);
}

}  // namespace vantaro::control_unit
