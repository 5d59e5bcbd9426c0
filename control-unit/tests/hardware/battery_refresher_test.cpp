#include "hardware/battery_refresher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hardware/mock_battery_refresher.hpp"
#include "support/gpio_daemon.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::GpioDaemonTest;
using testing::LogCapture;
using testing::ManualClock;

// Header pin 29 is GPIO 5.
constexpr uint8_t kPin = 29;
constexpr unsigned kGpio = 5;

class BatteryRefresherTest : public GpioDaemonTest {
protected:
    // Built and started, as the start-up does once everything else has succeeded.
    std::unique_ptr<BatteryRefresher> make_refresher(bool activated, std::chrono::seconds hold,
                                                     std::chrono::seconds pause, int write_result = 0) {
        auto refresher = build_refresher(activated, hold, pause, write_result);
        refresher->start_refresh();
        return refresher;
    }
    std::unique_ptr<BatteryRefresher> build_refresher(bool activated, std::chrono::seconds hold,
                                                      std::chrono::seconds pause, int write_result = 0) {
        auto pin = std::make_unique<gpio::PinWriter>(gpio, kPin, false, gpio::PinState::LOW);
        fake.clear_calls();
        if (write_result != 0) fake.script(testing::kWrite, write_result);
        return std::make_unique<BatteryRefresher>(std::move(pin), activated, hold, pause, clock, latch);
    }
    std::vector<std::uint32_t> levels_written() const {
        std::vector<std::uint32_t> levels;
        for (const auto& call : fake.calls(testing::kWrite)) levels.push_back(call.p2);
        return levels;
    }

    ManualClock clock;
    StopLatch latch;
};

// HIGH for the hold time, LOW for the do-not-refresh time; destruction during an hour's cycle returns at
// once and leaves the pin LOW.
TEST_F(BatteryRefresherTest, CyclesAndStopsPromptlyWithThePinLow) {
    LogCapture capture;
    auto refresher = make_refresher(true, 3s, 3600s);
    ASSERT_TRUE(clock.wait_for_sleep_calls(1));
    EXPECT_EQ(fake.level(kGpio), 1);
    clock.advance(3s);
    ASSERT_TRUE(clock.wait_for_sleep_calls(2));
    EXPECT_EQ(fake.level(kGpio), 0);
    clock.advance(3600s);
    ASSERT_TRUE(clock.wait_for_sleep_calls(3));
    EXPECT_EQ(fake.level(kGpio), 1);

    refresher.reset();  // in the high phase
    EXPECT_EQ(fake.level(kGpio), 0);
    EXPECT_THAT(levels_written(), ElementsAre(1U, 0U, 1U, 0U));
    EXPECT_THAT(clock.sleeps(), ElementsAre(3s, 3600s, 3s));
    EXPECT_THAT(testing::log_messages(capture, "BatteryRefresher"),
                ElementsAre("Starting battery refresh", "Writing to pin for battery refresh",
                            "Writing to pin for battery refresh",
                            "Battery refresh cut short by the stop: driving the pin low", "Stopping battery refresh"));
    EXPECT_FALSE(latch.requested());
}

// A start-up that fails after the refresher is built must not have driven its pin: the cycle waits
// for start_refresh.
TEST_F(BatteryRefresherTest, ConstructionDrivesNothingUntilStarted) {
    LogCapture capture;
    auto refresher = build_refresher(true, 3s, 3600s);
    refresher.reset();
    EXPECT_THAT(levels_written(), IsEmpty());
    EXPECT_EQ(fake.level(kGpio), 0);
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    EXPECT_THAT(testing::log_messages(capture, "BatteryRefresher"), IsEmpty());
}

TEST_F(BatteryRefresherTest, NotActivatedDoesNothing) {
    LogCapture capture;
    make_refresher(false, 0s, 0s).reset();
    EXPECT_THAT(levels_written(), IsEmpty());
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    EXPECT_THAT(testing::log_messages(capture, "BatteryRefresher"), ElementsAre("Battery refresh is not activated"));
}

// Activated with a time of zero or less, the cycle would spin and flood the log.
TEST_F(BatteryRefresherTest, RefusesTimesThatAreNotPositive) {
    EXPECT_THAT([&] { make_refresher(true, 0s, 3600s); },
                ::testing::ThrowsMessage<std::runtime_error>("hold_time must be positive integer, given 0"));
    EXPECT_THAT([&] { make_refresher(true, 3s, -1s); },
                ::testing::ThrowsMessage<std::runtime_error>("do_not_refresh_time must be positive integer, given -1"));
    EXPECT_THAT(levels_written(), IsEmpty());
}

// A pin error ends the service through the worker: critical line, status 1, no abort.
TEST_F(BatteryRefresherTest, PinErrorStopsTheService) {
    LogCapture capture;
    auto refresher = make_refresher(true, 3s, 3600s, -41);
    EXPECT_EQ(latch.wait_for(10s), 1);
    refresher.reset();
    const auto records = testing::log_records(capture);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, spdlog::level::critical);
    EXPECT_EQ(records.back().module, "BatteryRefresher");
    EXPECT_EQ(records.back().message, testing::failure_text("Error while writing pin 29", -41));
    // The failed HIGH is followed by one try to leave the pin LOW.
    EXPECT_THAT(levels_written(), ElementsAre(1U, 0U));
    EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST(MockBatteryRefresher, LogsItsSettings) {
    LogCapture capture;
    MockBatteryRefresher refresher(true, 3s, 60s);
    EXPECT_THAT(testing::log_messages(capture, "MockBatteryRefresher"),
                ElementsAre("MockBatteryRefresher initialized - activated: true, hold_time: 3s, do_not_refresh_time: 60s"));
}

}  // namespace
}  // namespace vantaro::control_unit
