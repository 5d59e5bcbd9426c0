/*
 * Tests the HTTP endpoint that serves the text of a render callback at GET /metrics on 127.0.0.1.
 * The tests cover the content type, a fresh render per scrape and 404 for other requests. They
 * also check that scrapes are served while up to 64 other connections are idle, sent only a
 * header, or read none of their replies. Further tests check at most two renders at once, a taken
 * port, quick teardown, and the stop with status 1 when serving ends by itself. LargeScrapes and
 * SlowReader make replies larger than the socket buffers, so that connections stall.
 */
#include "telemetry/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/failing_poll.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/slow_reader.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
// Never requested: these tests stop nothing.
StopLatch latch;

TEST(MetricsEndpoint, ServesTheRenderedTextOnMetricsOnly) {
    std::atomic<int> renders{0};
    // Each scrape must render anew, so the bodies carry 1, then 2.
    MetricsEndpoint endpoint(
        0, [&] { return "# HELP up up\nup " + std::to_string(++renders) + "\n"; }, latch, {}, "127.0.0.1");
    HttpTestClient client(endpoint.port());
    for (int expected = 1; expected <= 2; ++expected) {
        ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/metrics")));
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(reply->body, "# HELP up up\nup " + std::to_string(expected) + "\n");
    }
    // A trailing slash and a POST both get 404.
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/metrics/")));
    EXPECT_EQ(client.read_reply()->status, 404);
    EXPECT_EQ(testing::http_exchange(endpoint.port(), HttpTestClient::request("POST", "/metrics"))->status, 404);
}

TEST(MetricsEndpoint, ScrapesAreAnsweredWhileOtherConnectionsStayOpen) {
    MetricsEndpoint endpoint(0, [] { return std::string("up 1\n"); }, latch, {}, "127.0.0.1");
    HttpTestClient first(endpoint.port());
    HttpTestClient second(endpoint.port());
    std::vector<std::unique_ptr<HttpTestClient>> idle;
    // Twenty connections that send nothing stay open while first, second and a fresh connection
    // are served in both rounds.
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<HttpTestClient>(endpoint.port()));
    for (int round = 0; round < 2; ++round) {
        for (auto* client : {&first, &second}) {
            ASSERT_TRUE(client->send(HttpTestClient::request("GET", "/metrics")));
            const auto reply = client->read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
        }
        const auto fresh = testing::http_exchange(endpoint.port(), HttpTestClient::request("GET", "/metrics"));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->status, 200);
    }
}

TEST(MetricsEndpoint, ClientsWaitingForABodyNeverLockOutAScrape) {
    MetricsEndpoint endpoint(0, [] { return std::string("up 1\n"); }, latch, {}, "127.0.0.1");
    // As many as the endpoint holds, each with a complete header and a body that never comes.
    std::vector<std::unique_ptr<HttpTestClient>> waiting;
    for (int i = 0; i < 64; ++i) {
        waiting.push_back(std::make_unique<HttpTestClient>(endpoint.port()));
        // Expect: 100-continue makes the server answer 100 once it has read the header. Waiting
        // for that reply confirms this connection is held before the next one opens.
        ASSERT_TRUE(waiting.back()->send(
            "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
        ASSERT_EQ(waiting.back()->read_reply()->status, 100);  // its header is in
    }
    for (int round = 0; round < 3; ++round) {
        // Each scrape uses a new connection, and all 64 waiting ones are still open.
        const auto scrape = testing::http_exchange(endpoint.port(), HttpTestClient::request("GET", "/metrics"));
        ASSERT_TRUE(scrape);
        EXPECT_EQ(scrape->status, 200);
    }
}

TEST(MetricsEndpoint, RendersTwoScrapesAtATimeAndTheOthersWaitTheirTurn) {
    std::mutex mutex;
    std::condition_variable changed;
    int rendering = 0;
    int most = 0;
    bool held = true;
    MetricsEndpoint endpoint(
        0,
        [&] {
            // Each render counts itself under the mutex and blocks until `held` is cleared, so
            // `most` records the largest number of renders at once.
            std::unique_lock lock(mutex);
            most = std::max(most, ++rendering);
            changed.notify_all();
            changed.wait(lock, [&] { return !held; });
            --rendering;
            return std::string("up 1\n");
        },
        latch, {}, "127.0.0.1");
    std::vector<int> statuses(4, 0);
    {
        std::vector<std::jthread> scrapers;
        for (auto& status : statuses) {
            scrapers.emplace_back([&status, port = endpoint.port()] {
                const auto reply = testing::http_exchange(port, HttpTestClient::request("GET", "/metrics"));
                status = reply ? reply->status : -1;
            });
        }
        std::unique_lock lock(mutex);
        // Waits until two renders are running. Clearing `held` then lets all four finish. Leaving
        // the block joins the scraper threads before `most` and the statuses are read.
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return rendering == 2; }));
        held = false;
        changed.notify_all();
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(statuses, std::vector<int>(4, 200));
}

TEST(MetricsEndpoint, ATakenPortFailsConstructionAndTeardownIsPrompt) {
    auto endpoint = std::make_unique<MetricsEndpoint>(0, [] { return std::string(); }, latch, ConnectionOptions{}, "127.0.0.1");
    // A second endpoint on a port already bound must throw runtime_error.
    EXPECT_THROW(MetricsEndpoint(endpoint->port(), [] { return std::string(); }, latch, {}, "127.0.0.1"), std::runtime_error);
    HttpTestClient idle(endpoint->port());
    ASSERT_TRUE(idle.send(HttpTestClient::request("GET", "/metrics")));
    ASSERT_TRUE(idle.read_reply());
    // With an idle keep-alive connection still open, destroying the endpoint must take under 1 s.
    const auto start = std::chrono::steady_clock::now();
    endpoint.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A metrics port whose every scrape is 64 KiB, more than a socket holds; it counts its renders.
struct LargeScrapes {
    // `text` and `renders` are declared before `endpoint`, so both exist before the endpoint can
    // call the render callback.
    explicit LargeScrapes(std::chrono::milliseconds stall_grace)
        : endpoint(0, [this] { ++renders; return text; }, latch, options(stall_grace), "127.0.0.1") {}

    static ConnectionOptions options(std::chrono::milliseconds stall_grace) {
        ConnectionOptions options;
        options.write_timeout = 60s;
        options.stall_grace = stall_grace;
        return options;
    }
    // `count` scrapes sent at once.
    static std::string burst(int count) {
        std::string burst;
        for (int i = 0; i < count; ++i) burst += HttpTestClient::request("GET", "/metrics");
        return burst;
    }
    // Once every connection has stalled: the renders have stopped.
    bool stalled(int at_least) const { return testing::settled([this] { return renders.load(); }, at_least); }

    const std::string text = std::string(64 * 1024, '#');
    std::atomic<int> renders{0};
    MetricsEndpoint endpoint;
};

TEST(MetricsEndpoint, ScrapersThatTakeNoneOfTheirRepliesNeverLockOutAScrape) {
    LargeScrapes scrapes(200ms);
    // Every slot taken by a connection that asks for far more scrapes than the socket holds and reads none.
    std::vector<std::unique_ptr<HttpTestClient>> stalled;
    for (int i = 0; i < 64; ++i) {
        // A 2048-byte receive buffer, against 200 replies of 64 KiB, about 12.8 MiB per
        // connection.
        stalled.push_back(std::make_unique<HttpTestClient>(scrapes.endpoint.port(), false, 2048));
        ASSERT_TRUE(stalled.back()->send(LargeScrapes::burst(200)));
    }
    ASSERT_TRUE(scrapes.stalled(64));
    // All 64 slots are taken, so a fresh scrape gets its full body only once a stalled connection
    // is let go after the 200 ms stall grace.
    EXPECT_TRUE(testing::eventually(
        [&] {
            const auto reply =
                testing::http_exchange(scrapes.endpoint.port(), HttpTestClient::request("GET", "/metrics"));
            return reply && reply->status == 200 && reply->body == scrapes.text;
        },
        30s));
}

// A scraper on a slow link that takes a little every 50 ms keeps its connection while the port is
// full and new scrapers come; those that take nothing make room.
TEST(MetricsEndpoint, AScraperThatTakesItsRepliesSlowlyOutlivesThoseThatTakeNone) {
    LargeScrapes scrapes(2s);
    const auto port = scrapes.endpoint.port();
    constexpr int kReaderScrapes = 40;
    // Taking 1024 bytes every 50 ms is 20 KiB/s. Its 40 replies of 64 KiB would need about 128 s,
    // so the reader is still mid-way when stopped.
    testing::SlowReader reader(port, false, LargeScrapes::burst(kReaderScrapes), 1024, 50ms);
    std::vector<std::unique_ptr<HttpTestClient>> non_readers;
    // Together with the reader, these 63 fill all 64 slots.
    for (int i = 1; i < 64; ++i) {
        non_readers.push_back(std::make_unique<HttpTestClient>(port, false, 2048));
        ASSERT_TRUE(non_readers.back()->send(LargeScrapes::burst(10)));
    }
    ASSERT_TRUE(scrapes.stalled(64));

    // Each newcomer is kept, so that the next one needs room again.
    std::vector<std::unique_ptr<HttpTestClient>> newcomers;
    for (int i = 0; i < 3; ++i) {
        newcomers.push_back(testing::connect_until_served(port, HttpTestClient::request("GET", "/metrics"), false, 30s));
        ASSERT_TRUE(newcomers.back()) << i;
    }
    // True means the server kept the slow reader's connection throughout. After that, it reads all
    // 40 replies at full speed, and each must be intact.
    ASSERT_TRUE(reader.stop());
    for (int i = 0; i < kReaderScrapes; ++i) {
        const auto reply = reader.client().read_reply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, scrapes.text);
    }
}

TEST(MetricsEndpoint, ServingThatEndsBeforeTheStopStopsTheServiceWithStatus1) {
    testing::LogCapture logs;
    StopLatch stopping;
    // failing_poll makes serving end without any stop being requested; the latch then carries
    // status 1 and the poll failure is logged.
    MetricsEndpoint endpoint(0, [] { return std::string(); }, stopping, {}, "127.0.0.1", testing::failing_poll);
    EXPECT_EQ(stopping.wait_for(10s), 1);
    EXPECT_TRUE(testing::logged_poll_failure(logs.lines()));
}

}  // namespace
}  // namespace vantaro::control_unit
