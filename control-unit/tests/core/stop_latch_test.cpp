/*
 * Tests StopLatch: the first request sets the status and wakes waiters, later requests return
 * false and keep it, and a token taken beforehand sees the stop.
 */
#include "core/stop_latch.hpp"

#include <future>

#include <gtest/gtest.h>

namespace vantaro::control_unit {
namespace {

TEST(StopLatch, FirstStatusWinsAndWakesWaiters) {
    StopLatch latch;
    EXPECT_FALSE(latch.requested());
    EXPECT_EQ(latch.status(), std::nullopt);
    // wait_for returns an empty optional when its time runs out.
    EXPECT_EQ(latch.wait_for(std::chrono::milliseconds(1)), std::nullopt);
    const auto token = latch.token();
    EXPECT_FALSE(token.stop_requested());

    auto waiter = std::async(std::launch::async, [&] { return latch.wait(); });
    EXPECT_TRUE(latch.request(1));
    EXPECT_FALSE(latch.request(0));
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_TRUE(latch.requested());
    EXPECT_EQ(latch.status(), 1);
    EXPECT_EQ(latch.wait_for(std::chrono::milliseconds(0)), 1);
    EXPECT_TRUE(token.stop_requested());
}

}  // namespace
}  // namespace vantaro::control_unit
