#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vantaro::control_unit::testing {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The value of a header, empty when absent.
    std::string header(const std::string& lower_case_name) const {
        const auto found = headers.find(lower_case_name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// A reply that may not have come. Unlike std::optional, reaching into an empty one throws, so that a
// test that does not check first fails with a message instead of crashing.
class MaybeReply : public std::optional<HttpReply> {
public:
    using std::optional<HttpReply>::optional;
    MaybeReply(std::optional<HttpReply> reply) : std::optional<HttpReply>(std::move(reply)) {}

    HttpReply* operator->() { return &value(); }
    const HttpReply* operator->() const { return &value(); }
    HttpReply& operator*() { return value(); }
    const HttpReply& operator*() const { return value(); }
};

// A blocking client on 127.0.0.1 that sends raw bytes, so tests can send anything.
class HttpTestClient {
public:
    // A `receive_buffer` of a few KiB makes a client that takes its replies slowly or not at all.
    explicit HttpTestClient(std::uint16_t port, bool tls = false, int receive_buffer = 0);
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    // False when the server has closed or reset the connection.
    bool send(std::string_view bytes);
    // The next reply (Content-Length bodies; none for a reply to HEAD); none when the connection
    // ends first.
    MaybeReply read_reply(bool to_head = false);
    // Takes up to `at_most` bytes of what the server sends, kept for read_reply(): >0 taken, 0 the
    // connection has ended, <0 nothing within the receive timeout.
    long take(std::size_t at_most);
    // Every byte that is left, once the server has ended the connection; none when it does not
    // within the receive timeout.
    std::optional<std::string> read_to_end();
    // Ends the sending side, as `nc -N` does (for TLS after close_notify); replies can still be read.
    void shutdown_send();
    // The socket itself, to send bytes past TLS.
    int fd() const { return fd_; }
    // True when the server ends the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit);

    static std::string request(std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               std::string_view body = {});

private:
    long receive(char* data, std::size_t size);  // >0 bytes, 0 end, <0 error or timeout
    void set_receive_timeout(std::chrono::milliseconds limit);

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string pending_;
};

// One request on a fresh connection.
MaybeReply http_exchange(std::uint16_t port, const std::string& request, bool tls = false);

// A fresh connection whose `request` has been answered 200, tried again every 50 ms while the port
// refuses it (503, or closed) for want of a connection that could make room; kept open, so that it
// holds its place. None after `limit`.
std::unique_ptr<HttpTestClient> connect_until_served(std::uint16_t port, const std::string& request, bool tls,
                                                     std::chrono::milliseconds limit);

}  // namespace vantaro::control_unit::testing
