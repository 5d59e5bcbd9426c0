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

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
// Never requested: these tests stop nothing.
StopLatch latch;

TEST(MetricsEndpoint, ServesTheRenderedTextOnMetricsOnly) {
    std::atomic<int> renders{0};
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
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/metrics/")));
    EXPECT_EQ(client.read_reply()->status, 404);
    EXPECT_EQ(testing::http_exchange(endpoint.port(), HttpTestClient::request("POST", "/metrics"))->status, 404);
}

TEST(MetricsEndpoint, ScrapesAreAnsweredWhileOtherConnectionsStayOpen) {
    MetricsEndpoint endpoint(0, [] { return std::string("up 1\n"); }, latch, {}, "127.0.0.1");
    HttpTestClient first(endpoint.port());
    HttpTestClient second(endpoint.port());
    std::vector<std::unique_ptr<HttpTestClient>> idle;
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
        ASSERT_TRUE(waiting.back()->send(
            "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
        ASSERT_EQ(waiting.back()->read_reply()->status, 100);  // its header is in
    }
    for (int round = 0; round < 3; ++round) {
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
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return rendering == 2; }));
        held = false;
        changed.notify_all();
    }
    EXPECT_EQ(most, 2);
    EXPECT_EQ(statuses, std::vector<int>(4, 200));
}

TEST(MetricsEndpoint, ATakenPortFailsConstructionAndTeardownIsPrompt) {
    auto endpoint = std::make_unique<MetricsEndpoint>(0, [] { return std::string(); }, latch, ConnectionOptions{}, "127.0.0.1");
    EXPECT_THROW(MetricsEndpoint(endpoint->port(), [] { return std::string(); }, latch, {}, "127.0.0.1"), std::runtime_error);
    HttpTestClient idle(endpoint->port());
    ASSERT_TRUE(idle.send(HttpTestClient::request("GET", "/metrics")));
    ASSERT_TRUE(idle.read_reply());
    const auto start = std::chrono::steady_clock::now();
    endpoint.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(MetricsEndpoint, ScrapersThatTakeNoneOfTheirRepliesNeverLockOutAScrape) {
    ConnectionOptions options;
    options.write_timeout = 60s;
    options.stall_grace = 200ms;
    const std::string text(64 * 1024, '#');
    std::atomic<int> renders{0};
    MetricsEndpoint endpoint(0, [&] { ++renders; return text; }, latch, options, "127.0.0.1");
    // Every slot taken by a connection that asks for far more scrapes than the socket holds and reads none.
    std::vector<std::unique_ptr<HttpTestClient>> stalled;
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += HttpTestClient::request("GET", "/metrics");
    for (int i = 0; i < 64; ++i) {
        stalled.push_back(std::make_unique<HttpTestClient>(endpoint.port(), false, 2048));
        ASSERT_TRUE(stalled.back()->send(burst));
    }
    // Stalled once the renders stop.
    ASSERT_TRUE(testing::settled([&] { return renders.load(); }, 64));
    EXPECT_TRUE(testing::eventually(
        [&] {
            const auto reply = testing::http_exchange(endpoint.port(), HttpTestClient::request("GET", "/metrics"));
            return reply && reply->status == 200 && reply->body == text;
        },
        30s));
}

TEST(MetricsEndpoint, ServingThatEndsBeforeTheStopStopsTheServiceWithStatus1) {
    testing::LogCapture logs;
    StopLatch stopping;
    MetricsEndpoint endpoint(0, [] { return std::string(); }, stopping, {}, "127.0.0.1", testing::failing_poll);
    EXPECT_EQ(stopping.wait_for(10s), 1);
    EXPECT_TRUE(testing::logged_poll_failure(logs.lines()));
}

}  // namespace
}  // namespace vantaro::control_unit
