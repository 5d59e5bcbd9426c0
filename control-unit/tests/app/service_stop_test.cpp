#include "app/service_stop.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/eventually.hpp"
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

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// The line of /proc/self/task/<id>/status that starts with `field`, without the field's name.
std::string task_status(const std::string& id, const std::string& field) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return line.substr(field.size());
    }
    return {};
}

// Idle, the thread sleeps until a signal or its end: no periodic wake-up of its own (each would be one
// more voluntary context switch).
TEST(StopSignalThread, SleepsWithoutWakingUpUntilItsEnd) {
    const auto before = thread_ids();
    StopLatch latch;
    StopSignalThread thread(latch);
    std::string id;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& candidate : thread_ids()) {
            if (before.count(candidate) == 0) id = candidate;
        }
        return !id.empty() && task_status(id, "State:").find("S (sleeping)") != std::string::npos;
    }));
    const auto switches = task_status(id, "voluntary_ctxt_switches:");
    ASSERT_FALSE(switches.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(task_status(id, "voluntary_ctxt_switches:"), switches);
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
