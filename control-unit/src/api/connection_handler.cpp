#include "api/connection_handler.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "socket.hpp"

namespace vantaro::control_unit {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Connections beyond the bound, while every held one is busy, are answered 503 while at most this
// many such answers are under way; further ones are closed without a reply.
constexpr std::size_t kMaxRefusingSessions = 4;

// How long one connection may keep the thread that waits for events before another thread takes
// that over (a slow handler, a turn at the serving gate, a client slow to take its reply).
constexpr auto kStallLimit = std::chrono::milliseconds(5);

// Threads kept waiting for work besides the one that waits for events; more end.
constexpr std::size_t kSpareThreads = 4;

constexpr int kMaxEvents = 64;

// Enough for parsing, routing, the JSON mapping and a TLS handshake; a thousand connections must
// not reserve a thousand default (8 MiB) stacks. AddressSanitizer's red zones need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kThreadStackSize = 1024 * 1024;
#else
constexpr std::size_t kThreadStackSize = 256 * 1024;
#endif

// How long make_room() waits for a connection busy on a thread to give its descriptor back.
constexpr auto kMakeRoomWait = std::chrono::seconds(1);

constexpr std::size_t kReadSize = 4096;

constexpr std::size_t kCopiedBodySize = 1024;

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
                } else if (boost::beast::iequals(name, "chunked")) {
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
    return boost::beast::iequals(name, "content-length") || boost::beast::iequals(name, "transfer-encoding") ||
           boost::beast::iequals(name, "connection");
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

// What a connection asks for when its thread is done with it for now.
struct Next {
    enum class What { WAIT_FOR_REQUEST, WAIT_FOR_BYTES, CLOSE };
    What what;
    Clock::time_point deadline{};  // when the connection is closed unless bytes come
};

// One connection. It is served by whichever thread takes it up when its client has sent bytes, and
// waits without a thread (parked) in between: for the TLS handshake, for a request, for the rest
// of one, or for the client to go after the last reply.
class Session {
public:
    Session(Connection&& connection, Shared& shared, bool refusing, std::uint64_t id)
        : id(id),
          tls_(std::move(connection.tls)),
          socket_(connection.fd, tls_.get()),
          shared_(shared),
          options_(shared.options),
          refusing_(refusing),
          accepted_(Clock::now()),
          stage_(tls_ ? Stage::HANDSHAKE : Stage::REQUESTS) {}

    // On the thread that took the connection up; it may wait in writes, handlers and the gate,
    // never for a client's next bytes.
    Next serve() {
        try {
            return serve_steps();
        } catch (...) {
            // A broken connection must never end the service.
            return Next{Next::What::CLOSE};
        }
    }

    int fd() const { return socket_.fd(); }
    bool drained() const { return socket_.drained(); }
    void reset_connection() { socket_.reset_connection(); }
    void close() { socket_.close(); }

    bool refusing() const { return refusing_; }
    bool evicted() const { return phase_.load() == Phase::EVICTED; }
    // The time since which the connection has waited for a request; none while it is busy with one.
    std::optional<Clock::time_point> waiting_since() const {
        if (phase_.load() != Phase::WAITING) return std::nullopt;
        return waiting_since_.load();
    }
    // A parked connection first waits for its handshake (TLS) or its first request.
    Next first_wait() const {
        if (stage_ == Stage::HANDSHAKE) return Next{Next::What::WAIT_FOR_BYTES, accepted_ + options_.read_timeout};
        return wait_for_next_request();
    }

    // Ends the connection if it waits for a request; a parked one is left to the caller to close.
    bool evict() {
        Phase expected = Phase::WAITING;
        if (!phase_.compare_exchange_strong(expected, Phase::EVICTED)) return false;
        socket_.reset_connection();
        return true;
    }

    const std::uint64_t id;

    // The handler's bookkeeping, under its lock.
    boost::intrusive::list_member_hook<> wait_hook;
    bool parked = false;
    bool in_idle = false;  // parked in the list of those waiting for a request
    bool registered = false;  // with the event poll
    bool woken_while_busy = false;  // its client sent bytes while a thread served it
    bool finished = false;
    Clock::time_point deadline{};

private:
    // WAITING: for the TLS handshake, the next request or the end of its header; the connection
    // may be closed to make room. BUSY: from a complete header to the reply. EVICTED: closed.
    enum class Phase { WAITING, BUSY, EVICTED };
    enum class Stage { HANDSHAKE, REQUESTS, DRAINING };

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

    static Next close_now() { return Next{Next::What::CLOSE}; }
    Next wait_for_rest_of_request() {
        if (!request_deadline_) request_deadline_ = Clock::now() + options_.read_timeout;
        return wait_for_bytes(*request_deadline_);
    }
    Next wait_for_next_request() const {
        return Next{Next::What::WAIT_FOR_REQUEST, waiting_since_.load() + options_.idle_timeout};
    }
    Next wait_for_bytes(Clock::time_point deadline) const { return Next{Next::What::WAIT_FOR_BYTES, deadline}; }

    Next serve_steps() {
        if (stage_ == Stage::HANDSHAKE) {
            socket_.expires_after(accepted_ + options_.read_timeout - Clock::now());  // TLS only
            switch (socket_.handshake_step()) {
                case Socket::Handshake::NEEDS_BYTES: return wait_for_bytes(accepted_ + options_.read_timeout);
                case Socket::Handshake::FAILED: return close_now();
                case Socket::Handshake::DONE: stage_ = Stage::REQUESTS; break;
            }
        }
        if (stage_ == Stage::DRAINING) return socket_.drain_available() ? wait_for_bytes(drain_deadline_) : close_now();

        // Taken up because bytes have come (or the client has gone): read them at least once.
        bool woken = true;
        while (!shared_.stopping) {
            beast::error_code error;
            // Reads never wait for the client; this bounds only OpenSSL's rare need to write meanwhile.
            socket_.expires_after(options_.read_timeout);
            if (!parser_) {
                if (buffer_.size() == 0) {
                    if (!woken && socket_.drained()) return wait_for_next_request();
                    buffer_.commit(socket_.read_some(buffer_.prepare(kReadSize), error));
                    if (error == boost::asio::error::would_block) return wait_for_next_request();
                    if (error) return close_now();
                }
                parser_.emplace();
                parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
                parser_->body_limit(options_.body_limit);
                request_deadline_.reset();
                header_checked_ = false;
            }
            woken = false;
            auto& parser = *parser_;
            if (!header_checked_) {
                http::read_header(socket_, buffer_, parser, error);
                // The request line is parsed first, so a refused HEAD is known as such.
                head_ = parser.get().method() == http::verb::head;
                if (error == boost::asio::error::would_block) return wait_for_rest_of_request();
                if (error) return refuse(read_refusal(error));
                if (!begin_request()) return close_now();
                if (const auto refusal = header_refusal(parser)) return refuse(refusal);
                if (refusing_) return refuse(Refusal{503, "Too many connections"});
                header_checked_ = true;
                if (!parser.is_done() && expects_continue(parser) && buffer_.size() == 0 &&
                    !send("HTTP/1.1 100 Continue\r\n\r\n", {})) {
                    return close_now();
                }
            }
            if (!parser.is_done()) {
                http::read(socket_, buffer_, parser, error);
                if (error == boost::asio::error::would_block) return wait_for_rest_of_request();
                if (error) return refuse(read_refusal(error));
            }

            auto& message = parser.get();
            if (!shared_.gate.enter()) return close_now();
            const HttpResponse response = [&] {
                const ServingGate::Turn turn(shared_.gate);
                return route(message);
            }();
            const bool keep_alive = message.keep_alive() && !response.close_connection;
            const unsigned version = message.version();
            parser_.reset();
            if (!write(response, version, keep_alive, head_)) return close_now();
            if (!keep_alive) return close_gracefully();
            wait_for_request();
        }
        return close_now();
    }

    // Refusals that are known once the header is in, before any of the body is read.
    static std::optional<Refusal> header_refusal(const http::request_parser<http::string_body>& parser) {
        if (auto refusal = framing_refusal(parser)) return refusal;
        const auto& header = parser.get();
        const auto expect = header.find(http::field::expect);
        // An HTTP/1.0 client cannot be asked to wait, so its expectation is ignored.
        if (expect != header.end() && header.version() >= 11 &&
            !boost::beast::iequals(trim(expect->value()), "100-continue")) {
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
        auto& head = reply_head_;
        head.assign("HTTP/");
        head.push_back(static_cast<char>('0' + version / 10 % 10));
        head.push_back('.');
        head.push_back(static_cast<char>('0' + version % 10));
        head.push_back(' ');
        append_number(head, static_cast<std::size_t>(response.status));
        head.append(" ").append(reason_phrase(response.status)).append("\r\n");
        if (!response.content_type.empty()) head.append("Content-Type: ").append(response.content_type).append("\r\n");
        for (const auto& [name, value] : response.headers) head.append(name).append(": ").append(value).append("\r\n");
        if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
        if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
        const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
        if (!bodiless) {
            head.append("Content-Length: ");
            append_number(head, response.body.size());
            head.append("\r\n");
        }
        head.append("\r\n");
        // A reply to HEAD describes the body it leaves out.
        if (bodiless || head_only) return send(head, {});
        // A small body is cheaper copied than gathered.
        if (response.body.size() <= kCopiedBodySize) return send(head.append(response.body), {});
        return send(head, response.body);
    }

    static void append_number(std::string& text, std::size_t number) {
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        text.append(digits.data(), end);
    }

    Next refuse(std::optional<Refusal> refusal) {
        if (!refusal) return close_now();
        const HttpResponse response = error_response(refusal->status, refusal->text);
        if (!write(response, 11, false, head_)) return close_now();
        return close_gracefully();
    }

    // Unread request bytes would turn the close into a reset that can destroy the reply before
    // the client has read it, so wait (bounded) for the client to go first. Meanwhile the
    // connection only idles and may make room for others.
    Next close_gracefully() {
        wait_for_request();
        socket_.expires_after(options_.write_timeout);
        socket_.shutdown_send();
        stage_ = Stage::DRAINING;
        drain_deadline_ = Clock::now() + options_.read_timeout;
        return wait_for_bytes(drain_deadline_);
    }

    TlsContext tls_;
    Socket socket_;
    Shared& shared_;
    const ConnectionOptions& options_;
    const bool refusing_;
    const Clock::time_point accepted_;
    std::atomic<Phase> phase_{Phase::WAITING};
    std::atomic<Clock::time_point> waiting_since_{accepted_};

    // Kept by whichever thread serves the connection, from one wake to the next.
    Stage stage_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;  // the request being read
    bool header_checked_ = false;
    bool head_ = false;
    // Taken when the request first has to wait: it began moments before, in the same wake.
    std::optional<Clock::time_point> request_deadline_;
    Clock::time_point drain_deadline_{};
    std::string reply_head_;  // kept between replies for its capacity
};

using WaitList = boost::intrusive::list<
    Session, boost::intrusive::member_hook<Session, boost::intrusive::list_member_hook<>, &Session::wait_hook>>;

}  // namespace

// Connections wait for their client's bytes in one epoll set, without a thread each. One thread at
// a time waits on it and serves what is ready in turn; the next request of a kept-alive client then
// costs no thread switch. Should one connection keep that thread longer than kStallLimit (a slow
// handler, a wait at the gate or for a slow client to take its reply), a watching thread hands the
// waiting over to another thread, so that one connection never holds up the others.
struct ConnectionHandler::Impl {
    explicit Impl(std::shared_ptr<const HttpRouter> router, ConnectionOptions options)
        : shared(std::move(router), options),
          epoll_fd(::epoll_create1(EPOLL_CLOEXEC)),
          wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (epoll_fd < 0 || wake_fd < 0) {
            const int error = errno;
            if (epoll_fd >= 0) ::close(epoll_fd);
            if (wake_fd >= 0) ::close(wake_fd);
            throw std::system_error(error, std::generic_category(), "Cannot set up the connection poll");
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeId;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event);
    }

    ~Impl() {
        ::close(epoll_fd);
        ::close(wake_fd);
    }

    static constexpr std::uint64_t kWakeId = 0;

    struct PoolThread {
        std::atomic<bool> done{false};
        std::unique_ptr<ConnectionThread> thread;  // joined when the entry goes
    };

    // --- everything below under `mutex` ---

    void wake_poller() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }

    // Parks `session` until its client sends bytes or its deadline passes. False when it cannot be.
    bool park(Session& session, const Next& next) {
        auto& list = next.what == Next::What::WAIT_FOR_REQUEST ? idle : reading;
        session.deadline = next.deadline;
        const bool first = !session.registered;  // its registration reports bytes that came already
        if (first) {
            // Registered once, edge-triggered: parking costs no system call.
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            event.data.u64 = session.id;
            if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, session.fd(), &event) != 0) return false;
            session.registered = true;
        }
        // Deadlines within a list nearly always come in order: insert from the back.
        auto at = list.end();
        while (at != list.begin() && std::prev(at)->deadline > session.deadline) --at;
        list.insert(at, session);
        session.parked = true;
        session.in_idle = &list == &idle;
        // Bytes that came while it was served, or that were left unread, bring no further edge.
        if (session.woken_while_busy || (!first && !session.drained())) {
            session.woken_while_busy = false;
            ready.push_back(session.id);
            if (poll_deadline != Clock::time_point::min()) wake_poller();
        } else if (session.deadline < poll_deadline) {
            wake_poller();
        }
        return true;
    }

    void unlink(Session& session) {
        if (!session.parked) return;
        auto& list = session.in_idle ? idle : reading;
        list.erase(list.iterator_to(session));
        session.parked = false;
    }

    // Closes the connection and forgets it; its descriptor is free when this returns. Taken by
    // value: the caller's pointer may be the very entry that is erased.
    void finish(std::shared_ptr<Session> session) {
        unlink(*session);
        session->close();
        session->finished = true;
        const std::uint64_t id = session->id;
        sessions.erase(id);
        closed.notify_all();
    }

    // The waiting connection that has waited longest, now closed or on its way to close; null if none.
    std::shared_ptr<Session> evict_oldest() {
        for (std::size_t attempt = 0; attempt <= sessions.size(); ++attempt) {
            std::shared_ptr<Session> oldest;
            Clock::time_point oldest_since;
            for (const auto& [id, session] : sessions) {
                if (session->refusing()) continue;
                const auto since = session->waiting_since();
                if (since && (!oldest || *since < oldest_since)) {
                    oldest = session;
                    oldest_since = *since;
                }
            }
            if (!oldest) return nullptr;
            if (oldest->parked) {
                finish(oldest);
                return oldest;
            }
            if (oldest->evict()) return oldest;  // else it has just begun a request: look again
        }
        return nullptr;
    }

    // Closes the parked connections whose time is up; returns the next deadline.
    Clock::time_point close_expired() {
        const auto now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto* list : {&idle, &reading}) {
            while (!list->empty() && list->front().deadline <= now) finish(sessions.at(list->front().id));
            if (!list->empty()) next = std::min(next, list->front().deadline);
        }
        return next;
    }

    void start_thread() {
        if (shared.stopping) return;
        // Threads that have ended are joined here, never by themselves.
        for (auto it = threads.begin(); it != threads.end();) {
            it = it->done ? threads.erase(it) : std::next(it);
        }
        try {
            auto& entry = threads.emplace_back();
            entry.thread = std::make_unique<ConnectionThread>([this, &entry] {
                run_pool_thread();
                entry.done = true;
            });
        } catch (const std::exception&) {
            // Out of threads or memory: the connections wait until a running thread is free.
            if (!threads.empty() && !threads.back().thread) threads.pop_back();
        }
    }

    // --- threads ---

    void run_pool_thread() {
        std::unique_lock lock(mutex);
        while (!shared.stopping) {
            if (role_taken) {
                if (spare >= kSpareThreads) return;
                ++spare;
                followers.wait(lock);
                --spare;
                continue;
            }
            role_taken = true;
            const std::uint64_t my_role = ++role;
            poll_and_serve(lock, my_role);
        }
    }

    // While this thread holds the role: waits for events and serves the connections they name.
    void poll_and_serve(std::unique_lock<std::mutex>& lock, std::uint64_t my_role) {
        std::array<epoll_event, kMaxEvents> events{};
        while (!shared.stopping && role == my_role) {
            if (ready.empty()) {
                processing = false;
                poll_deadline = close_expired();
                int timeout = -1;
                if (poll_deadline != Clock::time_point::max()) {
                    timeout = static_cast<int>(std::max<std::int64_t>(
                        std::chrono::ceil<std::chrono::milliseconds>(poll_deadline - Clock::now()).count(), 0));
                }
                lock.unlock();
                const int count = ::epoll_wait(epoll_fd, events.data(), kMaxEvents, timeout);
                lock.lock();
                poll_deadline = Clock::time_point::min();  // not waiting: nobody to wake
                for (int index = 0; index < count; ++index) {
                    if (events[index].data.u64 == kWakeId) {
                        std::uint64_t value = 0;
                        [[maybe_unused]] const auto read = ::read(wake_fd, &value, sizeof value);
                    } else {
                        ready.push_back(events[index].data.u64);
                    }
                }
                continue;
            }
            const auto found = sessions.find(ready.front());
            ready.pop_front();
            if (found == sessions.end()) continue;  // closed meanwhile
            if (!found->second->parked) {
                found->second->woken_while_busy = true;
                continue;
            }
            const auto session = found->second;
            unlink(*session);
            processing = true;
            ++processed;
            if (monitor_asleep) monitor_wake.notify_one();

            lock.unlock();
            const Next next = session->serve();
            lock.lock();
            if (next.what == Next::What::CLOSE || shared.stopping || session->evicted() || !park(*session, next)) {
                finish(session);
            }
        }
    }

    // Hands the waiting for events over when the thread holding it is kept by one connection.
    void run_monitor() {
        std::unique_lock lock(mutex);
        while (!shared.stopping) {
            if (!processing) {
                monitor_asleep = true;
                monitor_wake.wait(lock);
                monitor_asleep = false;
                continue;
            }
            const auto seen = processed;
            const auto holder = role;
            const auto until = Clock::now() + kStallLimit;
            monitor_wake.wait_until(lock, until, [&] { return shared.stopping || Clock::now() >= until; });
            if (shared.stopping || !processing || processed != seen || role != holder) continue;
            ++role;
            role_taken = false;
            processing = false;
            if (spare > 0) {
                followers.notify_one();
            } else {
                start_thread();
            }
        }
    }

    void start() {
        if (started) return;
        started = true;
        start_thread();
        monitor = std::make_unique<ConnectionThread>([this] { run_monitor(); });
    }

    Shared shared;
    const int epoll_fd;
    const int wake_fd;  // ends a wait for events early

    std::mutex mutex;
    std::condition_variable closed;  // a connection has been closed
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions;
    std::uint64_t next_id = kWakeId + 1;
    WaitList idle;     // parked, waiting for a request; by deadline
    WaitList reading;  // parked with a request, handshake or close under way; by deadline
    std::deque<std::uint64_t> ready;  // polled, not yet served
    // The deadline of the poll under way (max: none; min: nobody is polling).
    Clock::time_point poll_deadline = Clock::time_point::min();

    bool started = false;
    bool role_taken = false;     // a thread waits for events or serves what they named
    std::uint64_t role = 0;      // changes when the role passes to another thread
    bool processing = false;     // the role's thread serves a connection
    std::uint64_t processed = 0;  // connections served by role holders
    bool monitor_asleep = false;
    std::condition_variable followers;     // threads that wait for the role
    std::condition_variable monitor_wake;
    std::size_t spare = 0;
    std::list<PoolThread> threads;
    std::unique_ptr<ConnectionThread> monitor;
};

ConnectionHandler::ConnectionHandler(std::shared_ptr<const HttpRouter> router, ConnectionOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

ConnectionHandler::~ConnectionHandler() { stop(); }

void ConnectionHandler::handle(Connection&& connection) {
    auto& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    std::size_t held = 0;
    std::size_t refusing = 0;
    for (const auto& [id, session] : impl.sessions) {
        if (session->refusing()) {
            ++refusing;
        } else if (!session->evicted()) {
            ++held;
        }
    }
    const bool refuse = held >= impl.shared.options.max_connections && impl.evict_oldest() == nullptr;
    if (impl.shared.stopping || (refuse && refusing >= kMaxRefusingSessions)) {
        ::close(connection.fd);
        return;
    }
    try {
        impl.start();
        const std::uint64_t id = impl.next_id++;
        auto session = std::make_shared<Session>(std::move(connection), impl.shared, refuse, id);
        impl.sessions.emplace(id, session);
        if (!impl.park(*session, session->first_wait())) impl.finish(session);
    } catch (const std::exception&) {
        // Out of memory or threads: this connection is dropped (its socket closed), the service goes on.
    }
}

bool ConnectionHandler::make_room() {
    std::unique_lock lock(impl_->mutex);
    const auto evicted = impl_->evict_oldest();
    if (!evicted) return false;
    impl_->closed.wait_for(lock, kMakeRoomWait, [&] { return evicted->finished; });
    return true;
}

void ConnectionHandler::stop() {
    auto& impl = *impl_;
    std::unique_ptr<ConnectionThread> monitor;
    {
        std::lock_guard lock(impl.mutex);
        impl.shared.stopping = true;
        // Parked connections are left alone until the threads have ended; the others end now.
        for (const auto& [id, session] : impl.sessions) {
            if (!session->parked) session->reset_connection();
        }
        impl.wake_poller();
        impl.followers.notify_all();
        impl.monitor_wake.notify_all();
        monitor = std::move(impl.monitor);
    }
    impl.shared.gate.close();
    monitor.reset();  // joins; no thread is started after this
    std::list<Impl::PoolThread> threads;
    {
        std::lock_guard lock(impl.mutex);
        threads.swap(impl.threads);
    }
    threads.clear();  // joins
    std::lock_guard lock(impl.mutex);
    while (!impl.sessions.empty()) impl.finish(impl.sessions.begin()->second);
}

std::shared_ptr<ConnectionHandler> create_connection_handler(std::shared_ptr<const HttpRouter> router,
                                                             ConnectionOptions options) {
    return std::make_shared<ConnectionHandler>(std::move(router), options);
}

}  // namespace vantaro::control_unit
