#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list_hook.hpp>

#include "connection.hpp"
#include "framing_checks.hpp"
#include "serving_gate.hpp"
#include "socket.hpp"
#include "http/connection_handler.hpp"
#include "http/http_router.hpp"

namespace vantaro::control_unit {

using Clock = std::chrono::steady_clock;

// What the handler and all its sessions share; it outlives every session.
struct Shared {
    Shared(std::shared_ptr<const HttpRouter> router_, ConnectionOptions options_)
        : router(std::move(router_)), options(options_) {}

    std::shared_ptr<const HttpRouter> router;
    ConnectionOptions options;
    std::atomic<bool> stopping{false};
    ServingGate gate{options.max_serving};
};

// What a connection asks for when its thread is done with it for now.
struct Next {
    // WAIT_TO_WRITE: its reply waits for the client to take what was sent before.
    enum class What { WAIT_FOR_REQUEST, WAIT_FOR_BYTES, WAIT_TO_WRITE, CLOSE };
    What what;
    Clock::time_point deadline{};  // when the connection is closed unless it can go on
    bool writable = false;         // it goes on once the socket is writable (also for a TLS read)
};

// One connection. It is served by whichever thread takes it up when its client has sent bytes or
// taken some of its reply, and waits without a thread (parked) in between: for the TLS handshake,
// for a request, for the rest of one, for the client to take its reply, or for the client to go
// after the last reply. It holds at most one reply: the next request is read once the reply
// before it is out.
class Session {
public:
    Session(Connection&& connection, Shared& shared, bool refusing, std::uint64_t id)
        : id(id),
          tls_(std::move(connection.tls)),
          socket_(connection.fd, tls_.get(), shared.options.send_buffer),
          shared_(shared),
          options_(shared.options),
          refusing_(refusing),
          accepted_(Clock::now()),
          stage_(tls_ ? Stage::HANDSHAKE : Stage::REQUESTS) {}

    // On the thread that took the connection up; it may wait in writes, handlers and the gate,
    // never for a client's next bytes.
    Next serve() {
        try {
            Next next = serve_steps();
            // Its close came with the bytes just read: nothing more will come, and every reply is out.
            if (client_closed.load() && socket_.drained() && !reply_) return close_now();
            next.writable = next.writable || socket_.wants_writable();
            return next;
        } catch (...) {
            // A broken connection must never end the service.
            return Next{Next::What::CLOSE};
        }
    }

    int fd() const { return socket_.fd(); }
    bool drained() const { return socket_.drained(); }
    void reset_connection() { socket_.reset_connection(); }
    void close() { socket_.close(); }

    bool handshaking() const { return stage_ == Stage::HANDSHAKE; }
    bool refusing() const { return refusing_; }
    bool evicted() const { return phase_.load() == Phase::EVICTED; }
    // Its reply waits for the client to take what was sent before.
    bool stalled() const { return stalled_.load(); }
    // Since when the connection has waited for its client (to send a request or the rest of one, or
    // to take any of its reply), when that may end it to make room: at once for a request, once a
    // reply has made no progress for `stall_grace`. None while it is busy with a request.
    std::optional<Clock::time_point> waiting_since(Clock::time_point now, Clock::duration stall_grace) const {
        if (phase_.load() != Phase::WAITING) return std::nullopt;
        const auto since = waiting_since_.load();
        if (stalled_.load() && now - since < stall_grace) return std::nullopt;
        return since;
    }
    // For a reply parked while it waits for its client, under the handler's lock: whether the client
    // has taken some of it since the last look, which then counts as progress at `now`. The kernel's
    // send queue tells: a client that reads slowly makes the socket writable again only once a large
    // part of the send buffer is free, many seconds apart.
    bool took_some(Clock::time_point now) {
        if (!queue_shrank()) return false;
        waiting_since_.store(now);
        return true;
    }
    // When a reply that waits ends its connection: a write timeout after its last progress.
    Clock::time_point write_deadline() const { return waiting_since_.load() + options_.write_timeout; }

    // A parked connection first waits for its handshake (TLS) or its first request.
    Next first_wait() const {
        if (stage_ == Stage::HANDSHAKE) return Next{Next::What::WAIT_FOR_BYTES, accepted_ + options_.read_timeout};
        return wait_for_next_request();
    }

    // Ends the connection if it waits for its client (a request, the rest of one, a handshake, its
    // reply to be taken or its going); a parked one is left to the caller to close. One busy with a
    // request is left alone.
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
    Next::What parked_for = Next::What::WAIT_FOR_REQUEST;  // the list it is parked in
    bool registered = false;  // with the event poll
    bool writable_armed = false;  // the poll also reports that the socket has become writable
    bool woken_while_busy = false;  // its client sent bytes while a thread served it
    bool finished = false;
    Clock::time_point deadline{};
    // Set when the poll reports that the client has closed its side (or the connection has failed).
    std::atomic<bool> client_closed{false};

private:
    // WAITING: for the TLS handshake, the next request, the rest of its header or its body, the
    // client to take its reply, or the client to go; the connection may be closed to make room or at
    // stop. BUSY: while a complete header is checked, and from a complete request until its reply is
    // handed over. EVICTED: closed.
    enum class Phase { WAITING, BUSY, EVICTED };
    enum class Stage { HANDSHAKE, REQUESTS, DRAINING };

    // False when the connection was evicted meanwhile.
    bool begin_request() {
        Phase expected = Phase::WAITING;
        return phase_.compare_exchange_strong(expected, Phase::BUSY);
    }
    void wait_for_request() {
        waiting_since_.store(Clock::now());
        wait_for_body();
    }
    // Waiting since the request began to be awaited.
    void wait_for_body() {
        Phase expected = Phase::BUSY;
        phase_.compare_exchange_strong(expected, Phase::WAITING);
    }

    // Reads the kernel's send queue; true when it has shrunk since the last reading.
    bool queue_shrank() {
        const auto queued = socket_.unacknowledged();
        const bool shrank = queued && queued_ && *queued < *queued_;
        queued_ = queued;
        return shrank;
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

    // What follows once a reply is out: the request's body (after "100 Continue"), the next
    // request, or the end of the connection.
    enum class After { BODY, NEXT_REQUEST, CLOSE };
    // The reply on its way out. Its body is the response's own or a shared one, never a copy.
    struct Reply {
        HttpResponse response;
        std::string_view body;  // what is sent of it: nothing for HEAD
        std::size_t sent = 0;   // of reply_head_ and then the body
        After after;
    };

    Next serve_steps();
    HttpResponse route(boost::beast::http::request<boost::beast::http::string_body>& message);
    // The status line and header fields, ready to go out in front of the body.
    void start_reply(HttpResponse&& response, unsigned version, bool keep_alive, bool head_only, After after);
    void start_interim(std::string_view status_line);
    // Sends what the socket takes of the reply; none once it is out and the connection reads on,
    // else what the connection waits for now.
    std::optional<Next> push_reply();
    static void append_number(std::string& text, std::size_t number);
    Next refuse(std::optional<Refusal> refusal);
    // Unread request bytes would turn the close into a reset that can destroy the reply before
    // the client has read it, so wait (bounded) for the client to go first. Meanwhile the
    // connection only idles and may make room for others.
    Next close_gracefully();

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
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;  // the request being read
    bool header_checked_ = false;
    bool head_ = false;
    // Taken when the request first has to wait: it began moments before, in the same wake.
    std::optional<Clock::time_point> request_deadline_;
    Clock::time_point drain_deadline_{};
    std::string reply_head_;  // kept between replies for its capacity
    std::optional<Reply> reply_;
    // Set while the reply waits for the client; waiting_since_ is then the time of its last progress.
    std::atomic<bool> stalled_{false};
    // The kernel's send queue at the last look while the reply waits.
    std::optional<std::size_t> queued_;
};

}  // namespace vantaro::control_unit
