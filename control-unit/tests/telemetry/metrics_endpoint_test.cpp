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

#include "support/http_client.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;

TEST(MetricsEndpoint, ServesTheRenderedTextOnMetricsOnly) {
    std::atomic<int> renders{0};
    MetricsEndpoint endpoint(
        0, [&] { return "# HELP up up\nup " + std::to_string(++renders) + "\n"; }, {}, "127.0.0.1");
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
    MetricsEndpoint endpoint(0, [] { return std::string("up 1\n"); }, {}, "127.0.0.1");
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
    MetricsEndpoint endpoint(0, [] { return std::string("up 1\n"); }, {}, "127.0.0.1");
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
        {}, "127.0.0.1");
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
    auto endpoint = std::make_unique<MetricsEndpoint>(0, [] { return std::string(); }, ConnectionOptions{}, "127.0.0.1");
    EXPECT_THROW(MetricsEndpoint(endpoint->port(), [] { return std::string(); }, {}, "127.0.0.1"), std::runtime_error);
    HttpTestClient idle(endpoint->port());
    ASSERT_TRUE(idle.send(HttpTestClient::request("GET", "/metrics")));
    ASSERT_TRUE(idle.read_reply());
    const auto start = std::chrono::steady_clock::now();
    endpoint.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace vantaro::control_unit
