/*
 * Tests the HTTP server end to end over real sockets through TestServer and HttpTestClient. It
 * covers keep-alive and closing after an error over both plain TCP and TLS, read and idle
 * timeouts, size and syntax limits, the connection bound, header values a handler must not inject,
 * clients that leave mid-reply, and prompt shutdown. The two endpoints from test_endpoints return
 * plain text and echo a JSON level. short_timeouts keeps the timing tests well under a second.
 */
#include "api/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::TempDir;
using testing::TestServer;

std::vector<Endpoint> test_endpoints() {
    // The shared mappers are copied into the PUT handler, so they outlive this function.
    auto mappers = create_content_mappers();
    return {
        Endpoint{.name = "get_hello",
                 .method = "GET",
                 .path = "/hello",
                 .handler = [](const HttpRequest&) { return HttpResponse::text(200, "hello"); }},
        Endpoint{.name = "put_level",
                 .method = "PUT",
                 .path = "/level",
                 .body = dto_type<OatppLevel>,
                 .reply = dto_type<OatppLevel>,
                 .handler = [mappers](const HttpRequest& request) {
                     // Decodes the body as OatppLevel and writes it straight back as JSON.
                     return mappers->dto_response(200, request.body_as<OatppLevel>());
                 }},
    };
}

// The 150 ms read and idle timeouts close stalled or idle clients quickly enough to time them.
ConnectionOptions short_timeouts() {
    ConnectionOptions options;
    options.read_timeout = 150ms;
    options.idle_timeout = 150ms;
    options.write_timeout = 1s;
    return options;
}

// Builds a chunked PUT with no Content-Length and each chunk size in hex. For example, the 13-byte
// {"level": 42} with size 5 becomes chunks of 5, 5 and 3 bytes, followed by the zero-size chunk
// that ends the body.
std::string chunked(const std::string& body, std::size_t chunk_size) {
    std::string text = "PUT /level HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk_size) {
        const std::string chunk = body.substr(at, chunk_size);
        text += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    }
    return text + "0\r\n\r\n";
}

// The parameter selects TLS when true.
class HttpServerOverTransport : public ::testing::TestWithParam<bool> {};

TEST_P(HttpServerOverTransport, KeepsConnectionsAliveAndClosesAfterAnErrorReply) {
    const bool tls = GetParam();
    TempDir dir;
    std::optional<TlsFiles> files;
    // A self-signed certificate and key are written into the temporary directory.
    if (tls) files = testing::make_self_signed_certificate(dir.path());
    TestServer server(test_endpoints(), short_timeouts(), files);
    HttpTestClient client(server.port(), tls);

    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/hello")));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
    EXPECT_EQ(reply->header("content-type"), "text/plain");
    // An empty connection header means the server did not ask to close after a success.
    EXPECT_EQ(reply->header("connection"), "");

    // Same connection, a chunked JSON body.
    ASSERT_TRUE(client.send(chunked(R"({"level": 42})", 5)));
    reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\n  \"level\": 42\n}");
    EXPECT_EQ(reply->header("content-type"), "application/json");

    // An unknown path on the same connection. The request id sent with it must not come back.
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/nothing", {{"x-request-id", "00000000-0000-0000-0000-000000000001"}})));
    reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_EQ(reply->header("x-request-id"), "");
    // A refusal body carries code and description lines before its stacktrace.
    EXPECT_NE(reply->body.find("\ncode=404\ndescription=Not Found\nstacktrace:\n  - "), std::string::npos);
    // After the error reply, the server closes the connection itself.
    EXPECT_TRUE(client.closed_within(100ms));
}

// Names the two instances Http and Https.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpServerOverTransport, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST(HttpServer, SilentAndSlowClientsAreClosedAfterTheirTimeout) {
    TestServer server(test_endpoints(), short_timeouts());
    // Three ways to stall: sending nothing, cutting off the header, and sending fewer body bytes
    // than the declared Content-Length of 20.
    const std::string partial_requests[] = {
        "",                                                             // silent
        "GET /hello HTTP/1.1\r\nHost: loc",                              // header never ends
        "PUT /level HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20\r\n\r\n{\"le",  // body never ends
    };
    for (const auto& partial : partial_requests) {
        HttpTestClient client(server.port());
        ASSERT_TRUE(client.send(partial));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.closed_within(2s)) << partial;
        // Although up to 2 s is allowed, the close must come in under 1 s, which points to the 150
        // ms timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << partial;
    }
    // A kept-alive connection ends once it idles past its timeout.
    HttpTestClient client(server.port());
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/hello")));
    ASSERT_TRUE(client.read_reply());
    // After a complete reply, the idle timeout ends the kept-alive connection.
    EXPECT_TRUE(client.closed_within(1s));
}

TEST(HttpServer, RefusesOversizeAndMalformedRequestsAndCloses) {
    TestServer server(test_endpoints(), short_timeouts());
    // The 12-byte JSON padded with spaces is exactly 65536 bytes. One more byte turns a 200 into a
    // 413.
    const std::string padded_level = R"({"level": 7})" + std::string(64 * 1024 - 12, ' ');
    struct Case {
        std::string request;
        int status;
    };
    // Rows: a 9000-byte header is refused with 431. An oversize body is refused with 413 whether
    // it is sent plainly or chunked. A bad request line or a non-numeric Content-Length is refused
    // with 400.
    const Case cases[] = {
        {HttpTestClient::request("PUT", "/level", {}, padded_level), 200},  // exactly at the limit
        {HttpTestClient::request("GET", "/hello", {{"X-Filler", std::string(9000, 'a')}}), 431},
        {HttpTestClient::request("PUT", "/level", {}, padded_level + " "), 413},
        {chunked(padded_level + " ", 1000), 413},
        {"GARBAGE\r\n\r\n", 400},
        {"GET /hello HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        HttpTestClient client(server.port());
        client.send(c.request);  // the server may refuse before everything is sent
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // Every refused request ends with a close.
        if (c.status != 200) {
            EXPECT_EQ(reply->header("connection"), "close");
            EXPECT_TRUE(client.closed_within(500ms));
        }
    }
}

TEST(HttpServer, AnswersConnectionsBeyondTheBoundWith503) {
    auto options = short_timeouts();
    // The long idle timeout keeps the first connection holding the only slot throughout the check.
    options.idle_timeout = 5s;
    options.max_connections = 1;
    TestServer server(test_endpoints(), options);
    // Held in a unique_ptr so it can be closed partway through the test.
    auto first = std::make_unique<HttpTestClient>(server.port());
    ASSERT_TRUE(first->send(HttpTestClient::request("GET", "/hello")));
    ASSERT_TRUE(first->read_reply());

    HttpTestClient second(server.port());
    ASSERT_TRUE(second.send(HttpTestClient::request("GET", "/hello")));
    const auto refused = second.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("connection"), "close");
    EXPECT_TRUE(second.closed_within(500ms));

    // The slot is free again once the first connection is gone.
    first.reset();
    int status = 0;
    // The slot is freed only some time after the client closes, so a fresh request is retried
    // every 10 ms for up to about one second.
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        std::this_thread::sleep_for(10ms);
        status = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"))->status;
    }
    EXPECT_EQ(status, 200);
}

TEST(HttpServer, AReplyThatWouldBreakItsHeaderBecomesAnError) {
    auto endpoints = test_endpoints();
    // Three handler headers that would break the reply: a value whose CRLF would start a new
    // header line, a name with a space, and an empty name.
    for (const auto& [name, value] : {std::pair{"x-request-id", "1\r\nSet-Cookie: a=b"}, {"Bad Name", "1"}, {"", "1"}}) {
        endpoints.push_back(Endpoint{.name = name,
                                     .method = "GET",
                                     .path = "/header/" + std::to_string(endpoints.size()),
                                     .handler = [name, value](const HttpRequest&) {
                                         HttpResponse response = HttpResponse::empty(200);
                                         response.headers.emplace_back(name, value);
                                         return response;
                                     }});
    }
    TestServer server(endpoints, short_timeouts());
    for (std::size_t index = 2; index < endpoints.size(); ++index) {
        const auto reply = testing::http_exchange(server.port(), HttpTestClient::request("GET", endpoints[index].path));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 500) << endpoints[index].path;
        // The injected Set-Cookie line never reaches the client.
        EXPECT_EQ(reply->header("set-cookie"), "");
    }
}

TEST(HttpServer, AClientThatLeavesMidReplyDoesNotEndTheService) {
    TempDir dir;
    auto endpoints = test_endpoints();
    endpoints.push_back(Endpoint{.name = "get_large",
                                 .method = "GET",
                                 .path = "/large",
                                 .handler = [](const HttpRequest&) {
                                     // An 8 MiB reply is large enough that the server is still
                                     // writing when the client goes away.
                                     return HttpResponse::text(200, std::string(8 * 1024 * 1024, 'x'));
                                 }});
    // TLS first: threads inherit the signal mask, and the test client blocks SIGPIPE in this thread.
    for (const bool tls : {true, false}) {
        TestServer server(endpoints, short_timeouts(),
                          tls ? std::optional(testing::make_self_signed_certificate(dir.path())) : std::nullopt);
        {
            // The client is destroyed at the end of this block, right after sending and without
            // reading the reply.
            HttpTestClient client(server.port(), tls);
            ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/large")));
        }
        // Gives the server time to run into the broken connection.
        std::this_thread::sleep_for(50ms);
        // A new connection must still get a normal reply.
        const auto reply = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"), tls);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
}

TEST(HttpServer, StopEndsIdleConnectionsAtOnce) {
    // Default options, so any prompt close of the idle connection has to come from stopping the
    // server.
    auto server = std::make_unique<TestServer>(test_endpoints(), ConnectionOptions{});
    HttpTestClient client(server->port());
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/hello")));
    ASSERT_TRUE(client.read_reply());
    const auto start = std::chrono::steady_clock::now();
    // Destroying the TestServer stops the server while the client still holds an idle kept-alive
    // connection.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(client.closed_within(100ms));
}

}  // namespace
}  // namespace vantaro::control_unit
