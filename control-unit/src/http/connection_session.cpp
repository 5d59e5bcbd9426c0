#include "connection_session.hpp"

#include <array>
#include <charconv>

#include <boost/beast/http/read.hpp>

namespace vantaro::control_unit {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kReadSize = 4096;

constexpr std::size_t kCopiedBodySize = 1024;

// Read buffer and reply head capacity that a connection keeps between requests; larger ones are
// given back, so that a connection that waits holds little.
constexpr std::size_t kKeptBufferSize = 16 * 1024;

}  // namespace

Next Session::serve_steps() {
    if (stage_ == Stage::HANDSHAKE) {
        socket_.expires_after(accepted_ + options_.read_timeout - Clock::now());  // TLS only
        switch (socket_.handshake_step()) {
            case Socket::Handshake::NEEDS_BYTES: return wait_for_bytes(accepted_ + options_.read_timeout);
            case Socket::Handshake::FAILED: return close_now();
            case Socket::Handshake::DONE: stage_ = Stage::REQUESTS; break;
        }
        // Its requests are served where requests run; the connection is ready again at once.
        return wait_for_next_request();
    }
    if (stage_ == Stage::DRAINING) {
        const bool more = Clock::now() < drain_deadline_ && socket_.drain_available();
        return more ? wait_for_bytes(drain_deadline_) : close_now();
    }
    // Taken up because the client has taken some of the reply, sent bytes or gone.
    if (reply_) {
        if (auto next = push_reply()) return *next;
    }

    // Taken up because bytes have come (or the client has gone, or a reply has just gone out while
    // the next request may have come): read at least once.
    bool woken = true;
    while (!shared_.stopping) {
        beast::error_code error;
        if (!parser_) {
            if (buffer_.size() == 0) {
                if (!woken && socket_.drained()) return wait_for_next_request();
                // A large request leaves a large buffer behind; an idle connection keeps a small one.
                if (buffer_.capacity() > kKeptBufferSize) buffer_.shrink_to_fit();
                buffer_.commit(socket_.read_some(buffer_.prepare(kReadSize), error));
                if (error == boost::asio::error::would_block) {
                    // Part of a TLS record is part of a request: it gets the read timeout.
                    return socket_.partial_record() ? wait_for_rest_of_request() : wait_for_next_request();
                }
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
            if (!parser.is_done() && expects_continue(parser) && buffer_.size() == 0) {
                start_interim("HTTP/1.1 100 Continue\r\n\r\n");
                if (auto next = push_reply()) return *next;
            }
        }
        if (!parser.is_done()) {
            // Waiting for the body is waiting for the client, as for the header: it may make room.
            wait_for_body();
            http::read(socket_, buffer_, parser, error);
            if (error == boost::asio::error::would_block) return wait_for_rest_of_request();
            if (error) return refuse(read_refusal(error));
            if (!begin_request()) return close_now();
        }

        auto& message = parser.get();
        shared_.gate.enter();
        HttpResponse response = [&] {
            const ServingGate::Turn turn(shared_.gate);
            return route(message);
        }();
        // At stop a request under way gets its reply, and then the connection closes.
        const bool keep_alive = message.keep_alive() && !response.close_connection && !shared_.stopping;
        const unsigned version = message.version();
        parser_.reset();
        request_deadline_.reset();
        start_reply(std::move(response), version, keep_alive, head_, keep_alive ? After::NEXT_REQUEST : After::CLOSE);
        if (auto next = push_reply()) return *next;
    }
    return close_now();
}

HttpResponse Session::route(http::request<http::string_body>& message) {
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

void Session::start_reply(HttpResponse&& response, unsigned version, bool keep_alive, bool head_only, After after) {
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
    const std::size_t body_size = response.body_view().size();
    if (!bodiless) {
        head.append("Content-Length: ");
        append_number(head, body_size);
        head.append("\r\n");
    }
    head.append("\r\n");
    reply_.emplace(Reply{.response = std::move(response), .body = {}, .sent = 0, .after = after});
    // A reply to HEAD describes the body it leaves out.
    if (bodiless || head_only) return;
    const std::string_view body = reply_->response.body_view();
    // A small body is cheaper copied than gathered, and over TLS it then shares the record.
    if (body.size() <= kCopiedBodySize) {
        head.append(body);
    } else {
        reply_->body = body;
    }
}

void Session::start_interim(std::string_view status_line) {
    reply_head_.assign(status_line);
    reply_.emplace(Reply{.response = {}, .body = {}, .sent = 0, .after = After::BODY});
}

std::optional<Next> Session::push_reply() {
    auto& reply = *reply_;
    const std::size_t before = reply.sent;
    const auto sent = socket_.send_some(reply_head_, reply.body, reply.sent);
    if (sent == Socket::Sent::FAILED) return close_now();
    if (sent == Socket::Sent::WAIT) {
        // The write timeout counts from the last progress: bytes sent, or taken by the client from
        // what was sent before. Meanwhile the connection waits for its client as one waiting for a
        // request does, and may make room once it has stalled a while.
        const bool taken = queue_shrank();
        if (reply.sent != before || taken || !stalled_.load()) {
            waiting_since_.store(Clock::now());
            stalled_.store(true);
        }
        wait_for_body();
        return Next{Next::What::WAIT_TO_WRITE, write_deadline(), true};
    }
    stalled_.store(false);
    queued_.reset();
    const After after = reply.after;
    reply_.reset();
    if (reply_head_.capacity() > kKeptBufferSize) std::string().swap(reply_head_);
    switch (after) {
        case After::CLOSE: return close_gracefully();
        case After::NEXT_REQUEST: wait_for_request(); break;
        case After::BODY: break;
    }
    return std::nullopt;
}

void Session::append_number(std::string& text, std::size_t number) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    text.append(digits.data(), end);
}

Next Session::refuse(std::optional<Refusal> refusal) {
    if (!refusal) return close_now();
    start_reply(error_response(refusal->status, refusal->text), 11, false, head_, After::CLOSE);
    if (auto next = push_reply()) return *next;
    return close_now();  // not reached: a reply that ends the connection never reads on
}

Next Session::close_gracefully() {
    wait_for_request();
    socket_.shutdown_send();
    stage_ = Stage::DRAINING;
    drain_deadline_ = Clock::now() + options_.read_timeout;
    return wait_for_bytes(drain_deadline_);
}

}  // namespace vantaro::control_unit
