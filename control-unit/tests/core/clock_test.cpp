#include "core/clock.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;

// The real clock: a stop ends even an hour's sleep; a deadline already past returns at once.
TEST(SteadyClock, StopEndsTheSleep) {
    Clock& clock = steady_clock();
    EXPECT_TRUE(clock.sleep_until(clock.now() - 1s, std::stop_token()));
    EXPECT_TRUE(clock.sleep_for(0s, std::stop_source().get_token()));

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(clock.sleep_for(1h, stopped.get_token()));

    std::stop_source source;
    auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(1h, source.get_token()); });
    // Whether the request comes before or during the sleep, the sleep ends with false.
    std::this_thread::sleep_for(10ms);
    source.request_stop();
    EXPECT_FALSE(sleeper.get());
}

}  // namespace
}  // namespace vantaro::control_unit
