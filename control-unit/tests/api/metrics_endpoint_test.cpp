/*
 * Tests MetricsEndpoint over real loopback connections. Each endpoint is built on port 0, and the
 * test reads the bound port back from port(). The tests expect GET /metrics to call the render
 * callback afresh for each request, and any other path or method to get 404. Once two connections
 * are held open, a third request gets 503. Binding a port that is already taken throws, and
 * destruction finishes within a second even while a connection is still open.
 */
#include "api/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/http_client.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;

TEST(MetricsEndpoint, ServesTheRenderedTextOnMetricsOnly) {
    // Counts calls to the render callback, so the number in each body shows a fresh render per
    // request: the first reply ends in "up 1" and the second in "up 2".
    std::atomic<int> renders{0};
    MetricsEndpoint endpoint(
        0, [&] { return "# HELP up up\nup " + std::to_string(++renders) + "\n"; }, {}, "127.0.0.1");
    // Two connections at most, so that the two serving slots never run out.
    HttpTestClient client(endpoint.port());
    for (int expected = 1; expected <= 2; ++expected) {
        ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/metrics")));
        const auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(reply->body, "# HELP up up\nup " + std::to_string(expected) + "\n");
    }
    // A trailing slash is a different path, so it gets 404; the reply comes back on the same
    // connection after the two earlier replies.
    ASSERT_TRUE(client.send(HttpTestClient::request("GET", "/metrics/")));
    EXPECT_EQ(client.read_reply()->status, 404);
    // http_exchange opens the second connection, still within the two slots; POST on the right
    // path is 404 too.
    EXPECT_EQ(testing::http_exchange(endpoint.port(), HttpTestClient::request("POST", "/metrics"))->status, 404);
}

TEST(MetricsEndpoint, ServesTwoConnectionsAtOnce) {
    MetricsEndpoint endpoint(0, [] { return std::string("up 1\n"); }, {}, "127.0.0.1");
    HttpTestClient first(endpoint.port());
    HttpTestClient second(endpoint.port());
    for (auto* client : {&first, &second}) {
        ASSERT_TRUE(client->send(HttpTestClient::request("GET", "/metrics")));
        EXPECT_EQ(client->read_reply()->status, 200);
    }
    // first and second still hold both serving slots open, so a third connection is answered with
    // 503 instead of being served.
    EXPECT_EQ(testing::http_exchange(endpoint.port(), HttpTestClient::request("GET", "/metrics"))->status, 503);
}

TEST(MetricsEndpoint, ATakenPortFailsConstructionAndTeardownIsPrompt) {
    auto endpoint = std::make_unique<MetricsEndpoint>(0, [] { return std::string(); }, ConnectionOptions{}, "127.0.0.1");
    // A second endpoint on the port the first already holds must fail construction with
    // runtime_error.
    EXPECT_THROW(MetricsEndpoint(endpoint->port(), [] { return std::string(); }, {}, "127.0.0.1"), std::runtime_error);
    // This connection stays open after its reply, so the timing below shows that an idle client
    // does not hold up destruction.
    HttpTestClient idle(endpoint->port());
    ASSERT_TRUE(idle.send(HttpTestClient::request("GET", "/metrics")));
    ASSERT_TRUE(idle.read_reply());
    const auto start = std::chrono::steady_clock::now();
    endpoint.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace vantaro::control_unit
