#include "hardware/camera_power.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/stop_latch.hpp"
#include "hardware/mock_camera_power.hpp"
#include "support/gpio_daemon.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"
#include "support/stop_ends_wait.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::GpioDaemonTest;
using testing::LogCapture;
using testing::ManualClock;

// Header pin 13 is GPIO 27.
constexpr uint8_t kPin = 13;
constexpr unsigned kGpio = 27;

class CameraPowerTest : public GpioDaemonTest {
protected:
    std::vector<std::uint32_t> levels_written() const {
        std::vector<std::uint32_t> levels;
        for (const auto& call : fake.calls(testing::kWrite)) levels.push_back(call.p2);
        return levels;
    }
};

// An off that arrives during a restart waits for it, and is not undone by the restart's final on.
TEST_F(CameraPowerTest, OffDuringRestartIsNotUndone) {
    ManualClock clock;
    CameraPower power(std::make_unique<gpio::PinWriter>(gpio, kPin, false, gpio::PinState::HIGH), clock);
    fake.clear_calls();

    auto restart = std::async(std::launch::async, [&] { power.restart(); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(fake.level(kGpio), 0);
    auto off = std::async(std::launch::async, [&] { power.off(); });
    // Without the switch lock the off would be written at once.
    EXPECT_EQ(off.wait_for(100ms), std::future_status::timeout);
    EXPECT_THAT(levels_written(), ElementsAre(0U));

    clock.advance(2s);
    restart.get();
    off.get();
    EXPECT_THAT(levels_written(), ElementsAre(0U, 1U, 0U));
    EXPECT_FALSE(power.is_on());
    EXPECT_THAT(clock.sleeps(), ElementsAre(2s));
}

// The service's stop ends a restart's wait at once and powers the cameras on; a switch queued behind the
// restart does not begin, nor does a restart asked afterwards.
TEST_F(CameraPowerTest, StopCutsARestartShortAndQueuedSwitchesDoNotBegin) {
    LogCapture capture;
    ManualClock clock;
    std::stop_source stop;
    CameraPower power(std::make_unique<gpio::PinWriter>(gpio, kPin, false, gpio::PinState::HIGH), clock,
                      stop.get_token());
    fake.clear_calls();

    auto restart = std::async(std::launch::async, [&] { power.restart(); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    auto off = std::async(std::launch::async, [&] { power.off(); });
    ASSERT_EQ(off.wait_for(100ms), std::future_status::timeout);

    ASSERT_TRUE(testing::only_the_stop_ends_wait(stop, restart, clock));
    restart.get();
    EXPECT_THROW(off.get(), ServiceStopping);
    EXPECT_THROW(power.restart(), ServiceStopping);
    EXPECT_THAT(levels_written(), ElementsAre(0U, 1U));
    EXPECT_TRUE(power.is_on());
    EXPECT_THAT(testing::log_messages(capture, "CameraPower"),
                ElementsAre("Powering off cameras", "Camera restart cut short by the stop: powering the cameras on",
                            "Powering on cameras"));
}

TEST(MockCameraPower, RestartSwitchesOffAndOnTwoSecondsApart) {
    LogCapture capture;
    ManualClock clock(ManualClock::Mode::AUTO);
    MockCameraPower power(clock);
    EXPECT_FALSE(power.is_on());
    power.restart();
    EXPECT_TRUE(power.is_on());
    EXPECT_THAT(clock.sleeps(), ElementsAre(2s));
    EXPECT_THAT(testing::log_messages(capture, "MockCameraPower"),
                ElementsAre("MockCameraPower initialized", "MOCK: CameraPower::is_on() -> false",
                            "MOCK: CameraPower::off()", "MOCK: CameraPower::on()", "MOCK: CameraPower::is_on() -> true"));
}

}  // namespace
}  // namespace vantaro::control_unit
