#include "app/service_stop.hpp"

#include <csignal>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

constexpr int kStoppedWithZero = 42;

// Runs in a child process of its own, so that no thread of the test program can take the signal.
[[noreturn]] void stop_by_signal(int signal) {
    block_stop_signals();
    StopLatch latch;
    StopSignalThread thread(latch);
    ::kill(::getpid(), signal);  // process-directed, as a service manager sends it
    const auto status = latch.wait_for(10s);
    ::_exit(status == 0 ? kStoppedWithZero : 1);
}

TEST(StopSignalThreadDeathTest, SigtermAndSigintRequestTheStopWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_by_signal(SIGTERM), ::testing::ExitedWithCode(kStoppedWithZero), "");
    EXPECT_EXIT(stop_by_signal(SIGINT), ::testing::ExitedWithCode(kStoppedWithZero), "");
}

TEST(StopSignalThread, EndsAtTeardownWithoutASignal) {
    testing::LogCapture capture;
    StopLatch latch;
    { StopSignalThread thread(latch); }
    EXPECT_FALSE(latch.requested());
    EXPECT_TRUE(capture.lines().empty());
}

[[noreturn]] void hang_the_stop(StopLatch& latch, ManualClock& clock) {
    // The watchdog's wait for the stop, then its countdown.
    if (!clock.wait_for_sleep_calls(1)) ::_exit(1);
    latch.request(3);
    if (!clock.wait_for_sleep_calls(2)) ::_exit(1);
    clock.advance(30s);
    StopLatch never;
    never.wait_for(10s);
    ::_exit(0);
}

TEST(StopWatchdogDeathTest, EndsAStopThatTakesTooLongWithTheRequestedStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StopLatch latch;
            ManualClock clock;
            StopWatchdog watchdog(latch, 30s, clock);
            hang_the_stop(latch, clock);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(StopWatchdog, DestroyedInTimeOrWithoutAStopItDoesNothing) {
    ManualClock clock;
    {
        StopLatch idle;
        StopWatchdog watchdog(idle, 30s, clock);
        ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
    clock.clear_sleeps();
    StopLatch latch;
    {
        StopWatchdog watchdog(latch, 30s, clock);
        ASSERT_TRUE(clock.wait_for_sleep_calls(1));
        latch.request(0);
        ASSERT_TRUE(clock.wait_for_sleep_calls(2));
        clock.advance(29s);
    }
    EXPECT_EQ(clock.sleepers(), 0U);
    EXPECT_EQ(clock.sleeps().back(), 30s);  // the countdown was running
}

}  // namespace
}  // namespace vantaro::control_unit
