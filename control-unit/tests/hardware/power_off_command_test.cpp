/*
 * Checks ConcretePowerOffCommand against a fake process runner, a manual clock and a stop latch,
 * and checks MockPowerOffCommand. The concrete command runs sudo non-interactively on systemctl
 * poweroff with inherited output. A failed run throws with the raw wait status before any sleep.
 * Otherwise it sleeps 120 s: a stop on the latch during that sleep ends execute quietly, while a
 * sleep that runs out is logged at critical and thrown. The mock only stops the service with
 * status 0 and logs.
 */
#include "hardware/power_off_command.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hardware/mock_power_off_command.hpp"
#include "support/fake_process_runner.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using testing::FakeProcessRunner;
using testing::LogCapture;
using testing::ManualClock;

constexpr const char* kSudo = "/usr/bin/sudo";

class PowerOffCommandTest : public ::testing::Test {
protected:
    LogCapture capture;
    FakeProcessRunner runner;
    StopLatch latch;
};

// The raw wait status goes into the text, -1 for a command that could not be started; no wait follows.
TEST_F(PowerOffCommandTest, FailingCommand) {
    struct Case {
        ProcessResult result;
        std::string status;
    };
    // The expected texts follow the POSIX wait status: exit code 1 sits in the high byte, so 1 <<
    // 8 = 256, while a kill by signal 9 leaves 9 in the low bits.
    const Case cases[] = {
        {FakeProcessRunner::exit_status(1), "256"},
        {FakeProcessRunner::killed_by(9), "9"},
        {FakeProcessRunner::not_started(), "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh clock per case keeps sleeps() to this case. In AUTO mode a sleep finishes
        // without the test advancing the clock, so any wait the command took would show as an
        // entry.
        ManualClock clock(ManualClock::Mode::AUTO);
        ConcretePowerOffCommand command(runner, clock, latch);
        runner.script(kSudo, c.result);
        EXPECT_THAT([&] { command.execute(); },
                    ThrowsMessage<std::runtime_error>("Calling systemctl poweroff failed with exit code " + c.status));
        EXPECT_THAT(clock.sleeps(), IsEmpty());
    }
    // All cases share the runner, so only its last call and spec are checked.
    EXPECT_THAT(runner.calls().back(), ElementsAre(kSudo, "-n", "/usr/bin/systemctl", "poweroff"));
    EXPECT_EQ(runner.specs().back().out, ProcessOutput::INHERIT);
    EXPECT_EQ(runner.specs().back().err, ProcessOutput::INHERIT);
    EXPECT_FALSE(latch.requested());
}

// Nothing is scripted here, so the command reaches its 120 s wait, and the auto clock lets that
// wait run out at once.
TEST_F(PowerOffCommandTest, MachineThatDidNotGoDown) {
    ManualClock clock(ManualClock::Mode::AUTO);
    ConcretePowerOffCommand command(runner, clock, latch);
    EXPECT_THAT([&] { command.execute(); }, ThrowsMessage<std::runtime_error>("Roof poweroff failed"));
    EXPECT_THAT(clock.sleeps(), ElementsAre(120s));
    const auto records = testing::log_records(capture);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].module, "PowerOffCommand");
    EXPECT_EQ(records[0].message, "ConcretePowerOffCommand initialized");
    EXPECT_EQ(records[1].level, spdlog::level::critical);
    EXPECT_EQ(records[1].module, "PowerOffCommand");
    EXPECT_EQ(records[1].message, "Roof poweroff failed, control unit is still alive");
}

// The system's shutdown stops the service during the wait: execute returns without a word.
TEST_F(PowerOffCommandTest, StopDuringTheWaitEndsItQuietly) {
    ManualClock clock;
    ConcretePowerOffCommand command(runner, clock, latch);
    auto execute = std::async(std::launch::async, [&] { command.execute(); });
    // Waiting for the sleeper makes the stop land inside the wait rather than before execute
    // starts.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    latch.request(0);
    execute.get();
    // Only the initialization record is present: a stop adds no critical line.
    EXPECT_EQ(testing::log_records(capture).size(), 1U);
    EXPECT_EQ(latch.status(), 0);
}

TEST_F(PowerOffCommandTest, MockStopsTheServiceWithStatusZero) {
    MockPowerOffCommand command(latch);
    command.execute();
    EXPECT_EQ(latch.status(), 0);
    EXPECT_THAT(runner.calls(), IsEmpty());
    EXPECT_THAT(testing::log_messages(capture, "MockPowerOffCommand"),
                ElementsAre("MockPowerOffCommand initialized - power off commands will be mocked",
                            "MOCK: Power off command executed (would normally shutdown the system)"));
}

}  // namespace
}  // namespace vantaro::control_unit
