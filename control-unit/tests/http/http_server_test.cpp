#include "http/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/stop_latch.hpp"
#include "core/worker.hpp"
#include "support/eventually.hpp"
#include "support/failing_poll.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/slow_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::TempDir;
using testing::TestServer;

std::vector<Endpoint> test_endpoints() {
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
                     return mappers->dto_response(200, request.body_as<OatppLevel>());
                 }},
    };
}

ConnectionOptions timeouts(std::chrono::milliseconds read_and_idle, std::chrono::milliseconds write) {
    ConnectionOptions options;
    options.read_timeout = read_and_idle;
    options.idle_timeout = read_and_idle;
    options.write_timeout = write;
    return options;
}

ConnectionOptions short_timeouts() { return timeouts(150ms, 1s); }
// Also for TLS: a handshake can take longer than the short timeouts on a loaded machine.
ConnectionOptions patient_timeouts() { return timeouts(5s, 5s); }

// GET /slow, whose handler holds its request until released (10 s at most).
class HeldRequest {
public:
    std::vector<Endpoint> endpoints() {
        auto endpoints = test_endpoints();
        endpoints.push_back(Endpoint{.name = "get_slow", .method = "GET", .path = "/slow", .handler = [this](const HttpRequest&) {
                                         entered_.set_value();
                                         released_.wait_for(10s);
                                         return HttpResponse::text(200, "slow");
                                     }});
        return endpoints;
    }
    bool entered() { return entered_.get_future().wait_for(5s) == std::future_status::ready; }
    void release() { release_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// GET /large: a body of 2 MiB (or `size`) held once, as the UI files are; counts the requests it has answered.
class LargeReplies {
public:
    static constexpr std::size_t kSize = 2 * 1024 * 1024;

    explicit LargeReplies(std::size_t size = kSize) : body_(std::make_shared<const std::string>(size, 'x')) {}

    std::vector<Endpoint> endpoints() {
        auto endpoints = test_endpoints();
        endpoints.push_back(Endpoint{.name = "get_large", .method = "GET", .path = "/large", .handler = [this](const HttpRequest&) {
                                         ++answered_;
                                         return HttpResponse{.status = 200, .content_type = "text/plain", .shared_body = body_};
                                     }});
        return endpoints;
    }
    int answered() const { return answered_; }
    // Once every client's reply has stalled: at least `count` answered, and no more for a while.
    bool stalled(int count) const {
        return testing::settled([this] { return answered_.load(); }, count);
    }

private:
    std::shared_ptr<const std::string> body_;
    std::atomic<int> answered_{0};
};

// A client that asks for `requests` large replies at once and takes none of them.
std::unique_ptr<HttpTestClient> non_reading_client(std::uint16_t port, bool tls, int requests,
                                                   const std::string& target = "/large") {
    auto client = std::make_unique<HttpTestClient>(port, tls, 2048);
    std::string burst;
    for (int i = 0; i < requests; ++i) burst += HttpTestClient::request("GET", target);
    EXPECT_TRUE(client->send(burst));
    return client;
}

// The test process's threads and resident memory.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::chrono::nanoseconds process_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string chunked(const std::string& body, std::size_t chunk_size) {
    std::string text = "PUT /level HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk_size) {
        const std::string chunk = body.substr(at, chunk_size);
        text += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    }
    return text + "0\r\n\r\n";
}

// The first flight of a TLS client: its ClientHello, made without a connection.
std::string client_hello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_connect(ssl);  // wants the server's answer, having written its hello
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

class HttpServerOverTransport : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
    // A certificate for the TLS runs.
    std::optional<TlsFiles> tls_files() {
        if (!tls()) return std::nullopt;
        return testing::make_self_signed_certificate(dir_.path());
    }

private:
    TempDir dir_;
};

TEST_P(HttpServerOverTransport, KeepsConnectionsAliveAndClosesAfterAnErrorReply) {
    // Idle connections last a minute: a close within it comes from the error reply.
    TestServer server(test_endpoints(), timeouts(60s, 5s), tls_files());
    HttpTestClient client(server.port(), tls());

    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/hello")));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
    EXPECT_EQ(reply->header("content-type"), "text/plain");
    EXPECT_EQ(reply->header("connection"), "");

    // Same connection, a chunked JSON body.
    ASSERT_TRUE(client.send(chunked(R"({"level": 42})", 5)));
    reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\n  \"level\": 42\n}");
    EXPECT_EQ(reply->header("content-type"), "application/json");

    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/nothing", {{"x-request-id", "00000000-0000-0000-0000-000000000001"}})));
    reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_EQ(reply->header("x-request-id"), "");
    EXPECT_NE(reply->body.find("\ncode=404\ndescription=Not Found\nstacktrace:\n  - "), std::string::npos);
    EXPECT_TRUE(client.closed_within(30s));
}

TEST_P(HttpServerOverTransport, AnswersEveryPipelinedRequestInOrder) {
    TestServer server(test_endpoints(), patient_timeouts(), tls_files());
    HttpTestClient client(server.port(), tls());
    // Requests of 512 bytes sent at once: a read ends on a request's end while the rest waits in
    // the socket, and no further bytes come to report it.
    constexpr int kRequests = 200;
    std::string burst;
    for (int index = 0; index < kRequests; ++index) {
        const std::string body = fmt::format(R"({{"level": {}}})", index);
        const std::string bare = HttpTestClient::request("PUT", "/level", {{"X-Filler", ""}}, body);
        burst += HttpTestClient::request("PUT", "/level", {{"X-Filler", std::string(512 - bare.size(), 'f')}}, body);
    }
    ASSERT_EQ(burst.size(), 512u * kRequests);
    ASSERT_TRUE(client.send(burst));
    for (int index = 0; index < kRequests; ++index) {
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply) << index;
        EXPECT_EQ(reply->body, fmt::format("{{\n  \"level\": {}\n}}", index));
    }
}

TEST_P(HttpServerOverTransport, ConnectionsWaitingForTheirBodyMakeRoomLikeThoseWaitingForTheirHeader) {
    auto options = timeouts(60s, 5s);
    options.max_connections = 4;
    TestServer server(test_endpoints(), options, tls_files());
    std::vector<std::unique_ptr<HttpTestClient>> waiting;
    for (std::size_t i = 0; i < options.max_connections; ++i) {
        waiting.push_back(std::make_unique<HttpTestClient>(server.port(), tls()));
        ASSERT_TRUE(waiting.back()->send(
            "PUT /level HTTP/1.1\r\nHost: localhost\r\nContent-Length: 13\r\nExpect: 100-continue\r\n\r\n"));
        ASSERT_EQ(waiting.back()->read_reply()->status, 100);  // its header is in
    }
    // Each fresh client is served and kept; the one that has waited longest for its body gave its place.
    std::vector<std::unique_ptr<HttpTestClient>> fresh;
    for (std::size_t i = 0; i < options.max_connections; ++i) {
        fresh.push_back(std::make_unique<HttpTestClient>(server.port(), tls()));
        ASSERT_TRUE(fresh.back()->send(HttpTestClient::request("GET", "/hello")));
        const auto reply = fresh.back()->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(waiting[i]->closed_within(5s)) << i;  // long before the read timeout of a minute
    }
}

TEST_P(HttpServerOverTransport, AClientsCloseThatCameWithItsLastRequestClosesAtOnce) {
    TestServer server(test_endpoints(), timeouts(60s, 5s), tls_files());
    // Like `nc -N`: the request, then the end of the sending side, often read in one go.
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        for (int round = 0; round < 5; ++round) {
            HttpTestClient client(server.port(), tls());
            const std::string keep_alive = std::string(version) == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "";
            ASSERT_TRUE(client.send(fmt::format("GET /hello {}\r\nHost: x\r\n{}\r\n", version, keep_alive)));
            client.shutdown_send();
            const auto reply = client.read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            // Far within the idle timeout of a minute.
            EXPECT_TRUE(client.closed_within(5s)) << version << " round " << round;
        }
    }
}

TEST_P(HttpServerOverTransport, ClientsThatTakeNoneOfTheirRepliesCostNoThreadAndNoCopy) {
    LargeReplies large;
    TestServer server(large.endpoints(), timeouts(60s, 60s), tls_files());
    ASSERT_EQ(testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"), tls())->status, 200);
    const std::size_t threads_before = thread_count();
    const std::size_t memory_before = resident_bytes();

    constexpr int kClients = 50;
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(non_reading_client(server.port(), tls(), 3));
    // Each has a reply under way, and no more than that: the next requests wait for it.
    ASSERT_TRUE(large.stalled(kClients)) << large.answered();
    const auto fresh = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"), tls());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_LE(large.answered(), kClients * 2);

    // A thread or a copy of the body per client would be fifty threads or a hundred MiB.
    EXPECT_LT(thread_count(), threads_before + kClients / 2);
    EXPECT_LT(resident_bytes(), memory_before + kClients * LargeReplies::kSize / 2);
}

// A client on a slow link takes a little of its reply every 50 ms, yet its socket becomes writable again
// only seconds apart. It is making progress: the clients that take none of theirs make room before it,
// though it has waited longer than they have since its last writable event.
TEST_P(HttpServerOverTransport, AClientThatTakesItsReplySlowlyOutlivesThoseThatTakeNone) {
    LargeReplies large;
    auto options = timeouts(60s, 60s);
    options.max_connections = 4;
    // Over TLS the reader takes a whole record (16 KiB) at a time, every 0.8 s; a larger send buffer keeps
    // its writable events further apart than that.
    options.stall_grace = 2s;
    options.send_buffer = 1024 * 1024;
    TestServer server(large.endpoints(), options, tls_files());
    testing::SlowReader reader(server.port(), tls(), HttpTestClient::request("GET", "/large"), 1024, 50ms);
    std::vector<std::unique_ptr<HttpTestClient>> non_readers;
    for (std::size_t i = 1; i < options.max_connections; ++i) {
        non_readers.push_back(non_reading_client(server.port(), tls(), 1));
    }
    ASSERT_TRUE(large.stalled(4));

    // Each newcomer is kept, so that the next one needs room again.
    std::vector<std::unique_ptr<HttpTestClient>> newcomers;
    for (std::size_t i = 0; i < non_readers.size(); ++i) {
        newcomers.push_back(
            testing::connect_until_served(server.port(), HttpTestClient::request("GET", "/hello"), tls(), 30s));
        ASSERT_TRUE(newcomers.back()) << i;
    }
    ASSERT_TRUE(reader.stop());
    const auto reply = reader.client().read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), LargeReplies::kSize);
    for (const auto& client : non_readers) EXPECT_TRUE(client->closed_within(5s));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpServerOverTransport, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST(HttpsServer, ClientsStalledInsideATlsRecordWaitParkedAndEndAtTheirReadTimeout) {
    TempDir dir;
    auto options = timeouts(60s, 5s);
    options.read_timeout = 3s;
    TestServer server(test_endpoints(), options, testing::make_self_signed_certificate(dir.path()));
    HttpTestClient one_byte(server.port());
    ASSERT_TRUE(one_byte.send("\x16"));
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 100u);
    std::vector<std::unique_ptr<HttpTestClient>> half_hellos;
    for (int i = 0; i < 20; ++i) {
        half_hellos.push_back(std::make_unique<HttpTestClient>(server.port()));
        ASSERT_TRUE(half_hellos.back()->send(std::string_view(hello).substr(0, hello.size() / 2)));
    }
    HttpTestClient part_record(server.port(), true);
    ASSERT_EQ(::send(part_record.fd(), "\x17\x03\x03", 3, MSG_NOSIGNAL), 3);
    // Parked, they cost nothing while they wait: a connection served again and again would keep a
    // core busy for the whole second.
    const auto cpu_before = process_cpu_time();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(process_cpu_time() - cpu_before, 500ms);

    for (int i = 0; i < 10; ++i) {
        const auto reply = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"), true);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
    }
    // The handshake and the request it has begun have the read timeout, not the idle one.
    EXPECT_TRUE(one_byte.closed_within(10s));
    EXPECT_TRUE(part_record.closed_within(10s));
}

TEST(HttpsServer, ClosingWithUnreadDecryptedBytesEndsAtTheDrainDeadline) {
    TempDir dir;
    auto options = timeouts(60s, 5s);
    options.read_timeout = 2s;
    TestServer server(test_endpoints(), options, testing::make_self_signed_certificate(dir.path()));
    // Each closes after its reply while OpenSSL still holds most of the record it came in.
    const std::pair<const char*, int> heads[] = {
        {"GET /hello HTTP/1.0\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"GET /hello HTTP/1.1\r\nBad header\r\n\r\n", 400},
    };
    for (const auto& [head, status] : heads) {
        SCOPED_TRACE(head);
        HttpTestClient holder(server.port(), true);
        ASSERT_TRUE(holder.send(std::string(head) + std::string(16000, 'A')));  // one record
        const auto reply = holder.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status);
        const auto fresh = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"), true);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->status, 200);
        EXPECT_TRUE(holder.closed_within(10s));
    }
}

TEST(HttpsServer, AHandshakeSentInPiecesIsServed) {
    TempDir dir;
    TestServer server(test_endpoints(), patient_timeouts(), testing::make_self_signed_certificate(dir.path()));
    HttpTestClient client(server.port());
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    // The ClientHello in ten pieces over a second; then the handshake and a request as usual.
    SSL_connect(ssl);
    char* data = nullptr;
    const std::string hello(data, static_cast<std::size_t>(BIO_get_mem_data(out, &data)));
    (void)BIO_reset(out);
    const std::size_t piece = hello.size() / 10 + 1;
    for (std::size_t at = 0; at < hello.size(); at += piece) {
        ASSERT_TRUE(client.send(std::string_view(hello).substr(at, piece)));
        std::this_thread::sleep_for(100ms);
    }
    std::string received;
    std::array<char, 4096> buffer{};
    bool done = false;
    bool sent = false;
    const std::string request = HttpTestClient::request("GET", "/hello");
    for (int round = 0; round < 100 && !done; ++round) {
        const long got = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
        ASSERT_GT(got, 0);
        BIO_write(in, buffer.data(), static_cast<int>(got));
        const int result = SSL_connect(ssl);
        if (result == 1 && !sent) {
            ASSERT_GT(SSL_write(ssl, request.data(), static_cast<int>(request.size())), 0);
            sent = true;
        }
        const long pending = BIO_get_mem_data(out, &data);
        if (pending > 0) {
            ASSERT_TRUE(client.send(std::string_view(data, static_cast<std::size_t>(pending))));
            (void)BIO_reset(out);
        }
        if (result != 1) continue;
        const int read = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (read > 0) received.append(buffer.data(), static_cast<std::size_t>(read));
        done = received.find("\r\n\r\nhello") != std::string::npos;
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    EXPECT_TRUE(done) << received;
    EXPECT_EQ(received.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(HttpServer, SilentAndSlowClientsAreClosedAfterTheirTimeout) {
    TestServer server(test_endpoints(), short_timeouts());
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
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << partial;
    }
    // A kept-alive connection ends once it idles past its timeout.
    HttpTestClient client(server.port());
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/hello")));
    ASSERT_TRUE(client.read_reply());
    EXPECT_TRUE(client.closed_within(1s));
}

TEST(HttpServer, AReplyTheClientTakesNothingOfEndsAtTheWriteTimeout) {
    LargeReplies large;
    TestServer server(large.endpoints(), timeouts(60s, 300ms));
    const auto client = non_reading_client(server.port(), false, 1);
    ASSERT_TRUE(large.stalled(1));
    // Well past the write timeout, with nothing taken meanwhile (but the bytes on their way at the last
    // write, seen up to half a grace later): what is read now ends before the body does.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(client->read_reply());
}

// The write timeout counts from what the client last took, not from when its socket last became writable.
TEST(HttpServer, AReplyTheClientTakesSlowlyOutlastsTheWriteTimeout) {
    LargeReplies large;
    auto options = timeouts(60s, 1500ms);
    options.send_buffer = 1024 * 1024;  // writable events many seconds apart
    TestServer server(large.endpoints(), options);
    testing::SlowReader reader(server.port(), false, HttpTestClient::request("GET", "/large"), 1024, 50ms);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(reader.stop());
    const auto reply = reader.client().read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), LargeReplies::kSize);
}

TEST(HttpServer, RefusesOversizeAndMalformedRequestsAndCloses) {
    TestServer server(test_endpoints(), short_timeouts());
    const std::string padded_level = R"({"level": 7})" + std::string(64 * 1024 - 12, ' ');
    struct Case {
        std::string request;
        int status;
    };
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
        if (c.status != 200) {
            EXPECT_EQ(reply->header("connection"), "close");
            EXPECT_TRUE(client.closed_within(500ms));
        }
    }
}

TEST(HttpServer, ASlowHandlerHoldsUpNoOtherConnection) {
    HeldRequest slow_request;
    const auto endpoints = slow_request.endpoints();
    TestServer server(endpoints, patient_timeouts());
    HttpTestClient kept_alive(server.port());
    ASSERT_TRUE(kept_alive.send(HttpTestClient::request("GET", "/hello")));
    ASSERT_TRUE(kept_alive.read_reply());

    HttpTestClient slow(server.port());
    ASSERT_TRUE(slow.send(HttpTestClient::request("GET", "/slow")));
    ASSERT_TRUE(slow_request.entered());
    // Sent while its connection is busy: answered after the slow reply, on the same connection.
    ASSERT_TRUE(slow.send(HttpTestClient::request("GET", "/hello")));

    ASSERT_TRUE(kept_alive.send(HttpTestClient::request("GET", "/hello")));
    const auto again = kept_alive.read_reply();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    const auto fresh = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);

    slow_request.release();
    const auto slow_reply = slow.read_reply();
    ASSERT_TRUE(slow_reply);
    EXPECT_EQ(slow_reply->body, "slow");
    const auto next = slow.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
}

TEST(HttpServer, AnswersConnectionsBeyondTheBoundWith503WhileEveryHeldOneIsBusy) {
    HeldRequest slow_request;
    const auto endpoints = slow_request.endpoints();
    auto options = patient_timeouts();
    options.max_connections = 1;
    TestServer server(endpoints, options);
    // Its request is being handled: busy, so it is not closed to make room for the next one.
    auto first = std::make_unique<HttpTestClient>(server.port());
    ASSERT_TRUE(first->send(HttpTestClient::request("GET", "/slow")));
    ASSERT_TRUE(slow_request.entered());

    HttpTestClient second(server.port());
    ASSERT_TRUE(second.send(HttpTestClient::request("GET", "/hello")));
    const auto refused = second.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("connection"), "close");
    EXPECT_TRUE(second.closed_within(500ms));

    // The slot is free again once the first connection is gone.
    slow_request.release();
    ASSERT_EQ(first->read_reply()->body, "slow");
    first.reset();
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        std::this_thread::sleep_for(10ms);
        status = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"))->status;
    }
    EXPECT_EQ(status, 200);
}

TEST(HttpServer, RepliesStalledPastTheGraceMakeRoomForANewConnection) {
    LargeReplies large;
    auto options = timeouts(60s, 60s);
    options.max_connections = 4;
    options.stall_grace = 200ms;
    TestServer server(large.endpoints(), options);
    std::vector<std::unique_ptr<HttpTestClient>> stalled;
    for (std::size_t i = 0; i < options.max_connections; ++i) stalled.push_back(non_reading_client(server.port(), false, 3));
    ASSERT_TRUE(large.stalled(4));
    // Refused (503) while the replies are young; served once the longest stalled has waited its grace.
    EXPECT_TRUE(testing::eventually(
        [&] {
            const auto reply = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"));
            return reply && reply->status == 200;
        },
        30s));
}

TEST(HttpServer, IdleAndHalfSentConnectionsNeverLockOutAFreshRequest) {
    struct Case {
        const char* what;
        std::size_t max_connections;
        std::size_t silent;       // connected, nothing sent
        std::size_t half_header;  // a header that never ends, like a trickle
        std::size_t kept_alive;   // idle after one answered request
    };
    const Case cases[] = {
        {"well within the default bound", ConnectionOptions{}.max_connections, 150, 0, 0},
        {"beyond a small bound: the longest waiting make room", 8, 4, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = patient_timeouts();
        options.max_connections = c.max_connections;
        TestServer server(test_endpoints(), options);
        std::vector<std::unique_ptr<HttpTestClient>> silent, half_header, kept_alive;
        for (std::size_t i = 0; i < c.silent; ++i) silent.push_back(std::make_unique<HttpTestClient>(server.port()));
        for (std::size_t i = 0; i < c.half_header; ++i) {
            half_header.push_back(std::make_unique<HttpTestClient>(server.port()));
            ASSERT_TRUE(half_header.back()->send("GET /hello HTTP/1.1\r\nHo"));
        }
        for (std::size_t i = 0; i < c.kept_alive; ++i) {
            kept_alive.push_back(std::make_unique<HttpTestClient>(server.port()));
            ASSERT_TRUE(kept_alive.back()->send(HttpTestClient::request("GET", "/hello")));
            ASSERT_TRUE(kept_alive.back()->read_reply());
        }

        const auto reply = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        if (c.kept_alive == 0) continue;
        // The silent ones waited longest and were closed first; the kept-alive ones still serve.
        for (const auto& client : silent) EXPECT_TRUE(client->closed_within(1s));
        for (const auto& client : kept_alive) {
            ASSERT_TRUE(client->send(HttpTestClient::request("GET", "/hello")));
            const auto again = client->read_reply();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, 200);
        }
    }
}

TEST(HttpServer, RefusesTransferCodingsOtherThanOneFinalChunked) {
    std::atomic<int> counted{0};
    auto endpoints = test_endpoints();
    endpoints.push_back(Endpoint{.name = "get_count", .method = "GET", .path = "/count", .handler = [&](const HttpRequest&) {
                                     ++counted;
                                     return HttpResponse::empty(200);
                                 }});
    TestServer server(endpoints, short_timeouts());
    const std::string smuggled = "GET /count HTTP/1.1\r\nHost: localhost\r\n\r\n";
    struct Case {
        std::string fields;
        std::string body;
        int status;
    };
    const std::string level = "d\r\n{\"level\": 42}\r\n0\r\n\r\n";
    const Case cases[] = {
        // Read: one final chunked, in any letter case.
        {"Transfer-Encoding: Chunked\r\n", level, 200},
        // A coding that is not implemented, wherever it stands.
        {"Transfer-Encoding: gzip\r\n", smuggled, 501},
        {"Transfer-Encoding: identity\r\n", smuggled, 501},
        {"Transfer-Encoding: chunked, gzip\r\n", smuggled, 501},
        {"Transfer-Encoding: gzip, chunked\r\n", level + smuggled, 501},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", level + smuggled, 501},
        // Malformed lists and conflicting framing.
        {"Transfer-Encoding: chunked, chunked\r\n", level + smuggled, 400},
        {"Transfer-Encoding: chunked;ext=1\r\n", level + smuggled, 400},
        {"Transfer-Encoding: \r\n", smuggled, 400},
        {"Transfer-Encoding: ,\r\n", smuggled, 400},
        {"Transfer-Encoding: chu@nked\r\n", smuggled, 400},
        {"Transfer-Encoding: gzip\r\nContent-Length: 36\r\n", smuggled, 400},
        {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", smuggled, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        HttpTestClient client(server.port());
        client.send("PUT /level HTTP/1.1\r\nHost: localhost\r\n" + c.fields + "\r\n" + c.body);
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status != 200) {
            EXPECT_NE(reply->body.find("\ncode=" + std::to_string(c.status) + "\n"), std::string::npos);
            EXPECT_EQ(reply->header("connection"), "close");
            EXPECT_TRUE(client.closed_within(500ms));
        }
    }
    // HTTP/1.0 has no chunked coding.
    const auto old = testing::http_exchange(server.port(), "PUT /level HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + level);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 400);
    EXPECT_EQ(counted, 0);

    // What follows a body read in full is the next request.
    HttpTestClient client(server.port());
    ASSERT_TRUE(client.send("PUT /level HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + level + smuggled));
    EXPECT_EQ(client.read_reply()->status, 200);
    EXPECT_EQ(client.read_reply()->status, 200);
    EXPECT_EQ(counted, 1);
}

TEST(HttpServer, RepliesToHeadCarryNoBody) {
    auto endpoints = test_endpoints();
    endpoints.push_back(Endpoint{.name = "head_hello", .method = "HEAD", .path = "/hello", .handler = [](const HttpRequest&) {
                                     return HttpResponse::text(200, "hello");
                                 }});
    TestServer server(endpoints, short_timeouts());
    HttpTestClient client(server.port());
    ASSERT_TRUE(client.send(HttpTestClient::request("HEAD", "/hello") + HttpTestClient::request("GET", "/hello")));
    const auto head = client.read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), "5");
    // The very next bytes are the reply to GET.
    const auto get = client.read_reply();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "hello");

    // Error replies are headers only too, and then the connection ends.
    const std::pair<std::string, int> refusals[] = {
        {HttpTestClient::request("HEAD", "/nothing"), 404},
        {HttpTestClient::request("HEAD", "/hello", {{"Transfer-Encoding", "gzip"}}), 501},
    };
    for (const auto& [request, status] : refusals) {
        SCOPED_TRACE(request);
        HttpTestClient refused(server.port());
        ASSERT_TRUE(refused.send(request));
        const auto reply = refused.read_reply(true);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status);
        EXPECT_NE(reply->header("content-length"), "0");
        EXPECT_EQ(refused.read_to_end(), "");
    }
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBodyOrRefusesAtOnce) {
    TestServer server(test_endpoints(), patient_timeouts());
    const std::string body = R"({"level": 42})";
    struct Case {
        std::string fields;
        int first_status;  // 100: then the body, and the reply to it
    };
    const Case cases[] = {
        {"Content-Length: 13\r\nExpect: 100-continue\r\n", 100},
        {"Content-Length: 13\r\nExpect: 100-Continue\r\n", 100},
        // Refused before the body: the client need not send it.
        {"Content-Length: 70000\r\nExpect: 100-continue\r\n", 413},
        {"Transfer-Encoding: gzip\r\nExpect: 100-continue\r\n", 501},
        {"Content-Length: 13\r\nExpect: the-impossible\r\n", 417},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        HttpTestClient client(server.port());
        ASSERT_TRUE(client.send("PUT /level HTTP/1.1\r\nHost: localhost\r\n" + c.fields + "\r\n"));
        const auto first = client.read_reply();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, c.first_status);
        if (c.first_status != 100) {
            EXPECT_TRUE(client.closed_within(500ms));
            continue;
        }
        ASSERT_TRUE(client.send(body));
        const auto final_reply = client.read_reply();
        ASSERT_TRUE(final_reply);
        EXPECT_EQ(final_reply->status, 200);
        EXPECT_EQ(final_reply->body, "{\n  \"level\": 42\n}");
    }
}

TEST(HttpServer, AReplyThatWouldBreakItsHeaderBecomesAnError) {
    auto endpoints = test_endpoints();
    for (const auto& [name, value] : {std::pair{"x-request-id", "1\r\nSet-Cookie: a=b"}, {"Bad Name", "1"}, {"", "1"},
                                      {"Content-Length", "0"}}) {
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
                                     return HttpResponse::text(200, std::string(8 * 1024 * 1024, 'x'));
                                 }});
    // TLS first: threads inherit the signal mask, and the test client blocks SIGPIPE in this thread.
    for (const bool tls : {true, false}) {
        TestServer server(endpoints, patient_timeouts(),
                          tls ? std::optional(testing::make_self_signed_certificate(dir.path())) : std::nullopt);
        {
            HttpTestClient client(server.port(), tls);
            ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/large")));
        }
        std::this_thread::sleep_for(50ms);
        const auto reply = testing::http_exchange(server.port(), HttpTestClient::request("GET", "/hello"), tls);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
}

TEST(HttpServer, ServingThatEndsBeforeTheStopStopsTheServiceWithStatus1) {
    testing::LogCapture logs;
    StopLatch latch;
    auto provider = std::make_shared<ConnectionProvider>("127.0.0.1", 0, std::nullopt);
    HttpServer server(provider, create_connection_handler(create_router()), testing::failing_poll);
    // As the service runs it.
    Worker worker("http_server", steady_clock(), latch, [&server](Worker&) { server.run(); });
    EXPECT_EQ(latch.wait_for(10s), 1);
    worker.join();
    EXPECT_TRUE(testing::logged_poll_failure(logs.lines()));
}

// Lowers the process's descriptor limit to just above those open and takes the rest; all is given
// back on destruction.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &original_);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = original_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free + 8);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken_.push_back(fd);
    }
    ~DescriptorsTaken() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &original_);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    rlimit original_{};
    std::vector<int> taken_;
};

TEST(HttpServer, OutOfDescriptorsPausesAcceptingLogsOnceAndServesAgainAfter) {
    testing::LogCapture logs;
    TestServer server(test_endpoints(), patient_timeouts());
    const auto count = [&](std::string_view text) {
        const auto texts = logs.texts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    // Made while descriptors are still free; it connects once they are not.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    timeval receive_limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        const DescriptorsTaken taken;
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(testing::eventually([&] { return count("Accepting a connection failed") != 0; }));
        // A streak of a few seconds: attempts go on with growing pauses, and the log says it once.
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(count("Accepting a connection failed"), 1);
    }
    const std::string request = HttpTestClient::request("GET", "/hello");
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<long>(request.size()));
    std::array<char, 1024> reply{};
    const long received = ::recv(client, reply.data(), reply.size(), 0);
    ::close(client);
    ASSERT_GT(received, 0);
    EXPECT_EQ(std::string(reply.data(), 15), "HTTP/1.1 200 OK");
    // The pauses kept the attempts few: about ten in the streak, where a loop without them makes thousands.
    const auto texts = logs.texts();
    const auto again = std::find_if(texts.begin(), texts.end(), [](const std::string& line) {
        return line.find("Accepting connections again after") != std::string::npos;
    });
    ASSERT_NE(again, texts.end());
    unsigned long attempts = 0;
    const std::string line = again->substr(again->find("Accepting connections again after"));
    ASSERT_EQ(std::sscanf(line.c_str(), "Accepting connections again after %lu", &attempts), 1) << line;
    EXPECT_LE(attempts, 30u);
}

TEST(HttpServer, ARequestUnderWayAtTheStopGetsItsReplyAndThenItsConnectionCloses) {
    HeldRequest slow_request;
    const auto endpoints = slow_request.endpoints();
    auto server = std::make_unique<TestServer>(endpoints, patient_timeouts());
    HttpTestClient idle(server->port());
    ASSERT_TRUE(idle.send(HttpTestClient::request("GET", "/hello")));
    ASSERT_TRUE(idle.read_reply());
    HttpTestClient busy(server->port());
    ASSERT_TRUE(busy.send(HttpTestClient::request("GET", "/slow")));
    ASSERT_TRUE(slow_request.entered());

    std::jthread stopping([&] { server.reset(); });
    // Nothing outside shows the stop under way while the handler runs (idle connections close once the
    // requests have ended); a late stop only makes this pass without proving anything.
    std::this_thread::sleep_for(300ms);
    slow_request.release();
    const auto reply = busy.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "slow");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(busy.closed_within(5s));
    EXPECT_TRUE(idle.closed_within(5s));
}

TEST(HttpServer, AReplyUnderWayAtTheStopIsSentInFullBeforeItsConnectionCloses) {
    // More than the kernel's socket buffers hold, so that the reply waits for its client.
    constexpr std::size_t kSize = 16 * 1024 * 1024;
    LargeReplies large(kSize);
    auto server = std::make_unique<TestServer>(large.endpoints(), timeouts(60s, 60s));
    HttpTestClient client(server->port());
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/large")));
    ASSERT_TRUE(large.stalled(1));
    std::jthread stopping([&] { server.reset(); });
    // The reply waits for its client while the stop is under way; a late stop only makes this pass
    // without proving anything.
    std::this_thread::sleep_for(300ms);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), kSize);
    EXPECT_TRUE(client.closed_within(30s));
}

TEST(HttpServer, StopEndsIdleConnectionsAtOnce) {
    auto server = std::make_unique<TestServer>(test_endpoints(), timeouts(60s, 60s));
    HttpTestClient client(server->port());
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/hello")));
    ASSERT_TRUE(client.read_reply());
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    // Far from the idle timeout of a minute: the stop did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(client.closed_within(30s));
}

}  // namespace
}  // namespace vantaro::control_unit
