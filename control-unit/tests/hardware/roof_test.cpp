/*
 * Checks Roof against a fake GPIO daemon and a manual clock. A restart drives the roof's switch
 * low and holds the remote-control line high through a shared PowerHolder. It keeps the GPIO lock
 * for the whole unplug sleep, then drives the switch high and releases both. A stop token ends
 * that sleep early with the roof powered on, and after a stop, restart throws ServiceStopping
 * without sending a GPIO command. The constructor refuses an unplug time of zero or less, and
 * MockRoof only logs, sleeping 100 ms in restart.
 */
#include "hardware/roof.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/stop_latch.hpp"
#include "hardware/mock_power_holder.hpp"
#include "hardware/mock_roof.hpp"
#include "support/gpio_daemon.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"
#include "support/stop_ends_wait.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;
using testing::GpioDaemonTest;
using testing::LogCapture;
using testing::ManualClock;

// Header pin 15 (GPIO 22) is the remote-control line, pin 16 (GPIO 23) the roof's power switch.
constexpr uint8_t kHoldPin = 15;
// The fake daemon records GPIO numbers while the pin objects are given header pins, so the checks
// read levels by GPIO number.
constexpr unsigned kHoldGpio = 22;
constexpr uint8_t kRoofPin = 16;
constexpr unsigned kRoofGpio = 23;

class RoofTest : public GpioDaemonTest {
protected:
    // A new writer on each call, since Roof takes it by unique_ptr.
    std::unique_ptr<gpio::PinWriter> roof_pin() {
        return std::make_unique<gpio::PinWriter>(gpio, kRoofPin, false, gpio::PinState::HIGH);
    }
    // In the default mode a sleep lasts until the test advances the clock.
    ManualClock clock;
    std::shared_ptr<gpio::PowerHolderBase> holder =
        std::make_shared<gpio::PowerHolder>(gpio, kHoldPin, false, gpio::PinState::HIGH);
};

// The unit holds its own power and the GPIO lock while the roof is unplugged; both end with the restart.
TEST_F(RoofTest, RestartHoldsPowerAndTheGpioLockWhileUnplugged) {
    LogCapture capture;
    Roof roof(roof_pin(), 30s, holder, clock);
    auto restart = std::async(std::launch::async, [&] { roof.restart(); });
    // The restart is known to be inside its unplug sleep only once one sleeper waits; checking
    // sooner would race the other thread.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(fake.mode(kHoldGpio), 1);
    EXPECT_EQ(fake.level(kHoldGpio), 1);
    // While the roof is unplugged, the remote-control line is high and the roof's switch is low.
    EXPECT_EQ(fake.level(kRoofGpio), 0);
    EXPECT_FALSE(gpio_lock_is_free());
    EXPECT_EQ(holder.use_count(), 3);  // the roof's, the guard's and ours

    // Advancing by exactly the unplug time ends the sleep.
    clock.advance(30s);
    restart.get();
    EXPECT_EQ(fake.level(kRoofGpio), 1);
    // Mode 0 leaves the line as an input, as the next start expects.
    EXPECT_EQ(fake.mode(kHoldGpio), 0);
    EXPECT_TRUE(gpio_lock_is_free());
    // The guard's copy is gone; the roof's copy and the fixture's copy remain.
    EXPECT_EQ(holder.use_count(), 2);
    EXPECT_THAT(clock.sleeps(), ElementsAre(30s));
    EXPECT_THAT(testing::log_messages(capture, "Roof"),
                ElementsAre("Restarting roof", "Powering off roof", "Powering on roof"));
}

// The service's stop ends the unplug time at once: the roof is powered on and the line released, so the next
// start finds the line an input. Once stopped, no restart begins.
TEST_F(RoofTest, StopCutsTheUnplugTimeShortAndPowersTheRoofOn) {
    LogCapture capture;
    std::stop_source stop;
    Roof roof(roof_pin(), 60s, holder, clock, stop.get_token());
    auto restart = std::async(std::launch::async, [&] { roof.restart(); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(fake.level(kRoofGpio), 0);

    ASSERT_TRUE(testing::only_the_stop_ends_wait(stop, restart, clock));
    restart.get();
    EXPECT_EQ(fake.level(kRoofGpio), 1);
    EXPECT_EQ(fake.mode(kHoldGpio), 0);
    EXPECT_TRUE(gpio_lock_is_free());
    EXPECT_EQ(holder.use_count(), 2);
    EXPECT_THAT(testing::log_messages(capture, "Roof"),
                ElementsAre("Restarting roof", "Powering off roof",
                            "Roof restart cut short by the stop: powering the roof on and releasing the remote-control line",
                            "Powering on roof"));

    // Cleared so that commands() holds only what the second restart sends.
    fake.clear_calls();
    EXPECT_THROW(roof.restart(), ServiceStopping);
    EXPECT_THAT(commands(), ::testing::IsEmpty());
}

TEST_F(RoofTest, RefusesAnUnplugTimeThatIsNotPositive) {
    // Zero and negative times are both refused. The message echoes the count, so -1s gives "given
    // `-1` s".
    for (const auto unplug : {0s, -1s}) {
        EXPECT_THAT([&] { Roof(roof_pin(), unplug, holder, clock); },
                    ThrowsMessage<std::runtime_error>("restart_unplug_time must be grater than zero, given `" +
                                                      std::to_string(unplug.count()) + "` s"));
    }
}

TEST(MockRoof, RestartTakesAHundredMillisecondsAndHoldsNothing) {
    LogCapture capture;
    ManualClock clock(ManualClock::Mode::AUTO);
    MockRoof roof(30s, std::make_shared<gpio::MockPowerHolder>(), clock);
    roof.power_off();
    roof.restart();
    roof.power_on();
    // Only restart sleeps; power_off and power_on add no entry.
    EXPECT_THAT(clock.sleeps(), ElementsAre(100ms));
    EXPECT_THAT(testing::log_messages(capture, "MockRoof"),
                ElementsAre("MockRoof initialized with restart_unplug_time: 30s", "MOCK: Roof::power_off()",
                            "MOCK: Roof::restart()", "MOCK: Roof::power_on()"));
    EXPECT_THAT(testing::log_messages(capture, "MockPowerHolder"), ElementsAre("MockPowerHolder initialized"));
}

}  // namespace
}  // namespace vantaro::control_unit
