/*
 * Exercises gpio::MockGPIO, which keeps pin levels, modes, PWM frequencies and duty cycles in
 * memory and answers 0 to every setter. It logs one info line at construction and a debug line for
 * each pin call. The second test checks the lock it hands out: the thread holding it can keep
 * calling, while another thread waits.
 */
#include "hardware/mock_gpio.hpp"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_records.hpp"

namespace vantaro::control_unit {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::log_messages;

TEST(MockGPIO, KeepsStateAndLogsEveryPinOperation) {
    LogCapture capture;
    gpio::MockGPIO gpio;
    // A pin that was never written reads 0, and the log marks that answer as "(default)". After
    // the write, the log shows the stored value instead.
    EXPECT_EQ(gpio.read_pin(5), 0);
    EXPECT_EQ(gpio.write_pin(5, 1), 0);
    EXPECT_EQ(gpio.read_pin(5), 1);
    EXPECT_EQ(gpio.set_pin_mode(200, 1), 0);
    EXPECT_EQ(gpio.pin_mode(200), 1);
    EXPECT_EQ(gpio.set_PWM_mode(3), 0);
    // set_PWM_mode stores mode 5 for the pin, and pin_mode then reports it.
    EXPECT_EQ(gpio.pin_mode(3), 5);
    EXPECT_EQ(gpio.get_PWM_freq(0), 0);
    EXPECT_EQ(gpio.set_PWM_freq(0, 1000), 0);
    EXPECT_EQ(gpio.get_PWM_freq(0), 1000);
    EXPECT_EQ(gpio.get_PWM_duty_cycle(12), 0);
    EXPECT_EQ(gpio.set_PWM_duty_cycle(12, 255), 0);
    EXPECT_EQ(gpio.get_PWM_duty_cycle(12), 255);
    // gpio_id and pin_name add no log line, as the expected list below shows.
    EXPECT_EQ(gpio.gpio_id(), 999);
    EXPECT_EQ(gpio.pin_name(12), "MOCK_PIN_12");
    EXPECT_EQ(gpio.pin_name(7), "MOCK_PIN_7");

    EXPECT_THAT(log_messages(capture, "MockGPIO"),
                ElementsAre("MockGPIO initialized - all hardware operations will be logged",
                            "MOCK: read_pin(pin=5)", "MOCK: read_pin(pin=5) -> 0 (default)",
                            "MOCK: write_pin(pin=5, val=1)", "MOCK: read_pin(pin=5)", "MOCK: read_pin(pin=5) -> 1",
                            "MOCK: set_pin_mode(pin=200, mode=1)", "MOCK: pin_mode(pin=200)",
                            "MOCK: set_PWM_mode(pin=3)", "MOCK: pin_mode(pin=3)", "MOCK: get_PWM_freq(pin=0)",
                            "MOCK: set_PWM_freq(pin=0, freq=1000)", "MOCK: get_PWM_freq(pin=0)",
                            "MOCK: get_PWM_duty_cycle(pin=12)", "MOCK: set_PWM_duty_cycle(pin=12, dutyCycle=255)",
                            "MOCK: get_PWM_duty_cycle(pin=12)"));
    const auto records = testing::log_records(capture);
    EXPECT_EQ(records.front().level, spdlog::level::info);
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].level, spdlog::level::debug);
}

TEST(MockGPIO, LentLockIsRecursiveAndBlocksOtherThreads) {
    gpio::MockGPIO gpio;
    // The future is declared outside the block so that its destructor, which waits for the async
    // task, does not run while the lock is held. Declared inside, it would wait on a thread that
    // is itself waiting on the lock.
    std::future<int> other;
    {
        auto held = gpio.lock();
        EXPECT_EQ(gpio.write_pin(4, 1), 0);
        other = std::async(std::launch::async, [&] { return gpio.read_pin(4); });
        // The other thread's read is still blocked after 30 ms, while this thread's own write
        // above went through, so the lock is recursive for its holder.
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    }
    // Once the lock is dropped, the blocked read completes and sees the level written under the
    // lock.
    EXPECT_EQ(other.get(), 1);
}

}  // namespace
}  // namespace vantaro::control_unit
