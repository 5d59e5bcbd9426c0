#include "hardware/led.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hardware/mock_led.hpp"
#include "support/gpio_daemon.hpp"
#include "support/log_records.hpp"

namespace vantaro::control_unit {
namespace {

using ::testing::ElementsAre;
using testing::GpioDaemonTest;
using testing::LogCapture;

// Header pin 32 is GPIO 12, a hardware PWM output.
constexpr uint8_t kPin = 32;
constexpr unsigned kGpio = 12;

using LedTest = GpioDaemonTest;

// The same intensity goes in and comes back on either polarity; the daemon holds the inverted duty cycle.
TEST_F(LedTest, IntensityIsTheDutyCycleHeldByTheDaemon) {
    struct Case {
        bool inverse;
        int duty_for_0;
        int duty_for_255;
    };
    for (const Case c : {Case{false, 0, 255}, Case{true, 255, 0}}) {
        SCOPED_TRACE(c.inverse);
        LogCapture capture;
        Led led(std::make_unique<gpio::PinPWM>(gpio, kPin, c.inverse, 1000, std::nullopt), 0);
        // A duty cycle set before the service started is what the light reports.
        fake.set_duty_cycle(kGpio, 77);
        EXPECT_EQ(led.get_intensity(), c.inverse ? 178 : 77);
        led.set_intensity(0);
        EXPECT_EQ(fake.duty_cycle(kGpio), c.duty_for_0);
        EXPECT_EQ(led.get_intensity(), 0);
        led.set_intensity(255);
        EXPECT_EQ(fake.duty_cycle(kGpio), c.duty_for_255);
        EXPECT_EQ(led.get_intensity(), 255);
        EXPECT_THAT(testing::log_messages(capture, "Led"), ElementsAre("Setting intensity to 0", "Setting intensity to 255"));
    }
}

TEST(MockLed, KeepsTheIntensityAndLogsEachCall) {
    LogCapture capture;
    MockLed led(1);
    EXPECT_EQ(led.get_intensity(), 0);
    led.set_intensity(200);
    EXPECT_EQ(led.get_intensity(), 200);
    EXPECT_THAT(testing::log_messages(capture, "MockLed"),
                ElementsAre("MockLed initialized for type 1", "MOCK: Led::get_intensity() -> 0",
                            "MOCK: Led::set_intensity(200)", "MOCK: Led::get_intensity() -> 200"));
}

}  // namespace
}  // namespace vantaro::control_unit
