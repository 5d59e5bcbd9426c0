/*
 * Tests gpio::GPIO against a fake pigpio daemon that records every command and can be scripted to
 * return given results. They cover the session commands at connect and disconnect, the mapping
 * from the 40 header pins to GPIO numbers and labels, and that each operation makes one daemon
 * call and passes its result through unchanged. They also check the range and PWM checks that
 * throw before any call is made. Finally they cover the lock lent to callers and how the client
 * behaves once the connection breaks.
 */
#include "hardware/gpio.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <future>

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/misc.hpp"
#include "support/gpio_daemon.hpp"
#include "support/loopback_port.hpp"

namespace vantaro::control_unit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing::FakePigpiod;
using testing::GpioDaemonTest;

using GPIOTest = GpioDaemonTest;

constexpr std::uint32_t kNoGpio = 0xFFFFFFFF;  // GPIO -1 as it travels on the wire

// Constructing the object opens the session with kNoib then kBr1. Leaving the scope destroys it,
// and kNc is the last command the fake sees.
TEST(GPIOConnection, StartsAndStopsTheDaemonSession) {
    FakePigpiod fake;
    {
        gpio::GPIO gpio(fake.address(), fake.port());
        EXPECT_GE(gpio.gpio_id(), 0);
        std::vector<std::uint32_t> seen;
        for (const auto& call : fake.calls()) seen.push_back(call.cmd);
        EXPECT_THAT(seen, ElementsAre(testing::kNoib, testing::kBr1));
    }
    EXPECT_EQ(fake.calls().back().cmd, testing::kNc);
}

TEST(GPIOConnection, UnreachableDaemonFailsTheCheck) {
    const testing::BoundLoopbackPort refusing;
    // The port is bound but refuses connections, so pigpio_start fails. The substring stops at the
    // minus sign, so any negative error code matches.
    const std::string port = std::to_string(refusing.port());
    EXPECT_THAT([&] { gpio::GPIO("127.0.0.1", port.c_str()); },
                ThrowsMessage<ensure_error>(HasSubstr(": `gpio_id_ >= 0` (pigpio_start returned negative value: -")));
}

// pin_mode on a pin with no GPIO still makes one daemon call, carrying kNoGpio, and returns the
// fake's kBadGpio rather than throwing. pin_name returns an empty label for pins 0 and 41 instead
// of throwing.
TEST_F(GPIOTest, HeaderPinTable) {
    struct Pin { int gpio; const char* label; };
    // Index n - 1 describes header pin n.
    const Pin pins[40] = {
        {-1, "3V3"}, {-1, "5V"},  {2, "SDA"},    {-1, "5V"},  {3, "SCL"},     {-1, "GND"},   {4, ""},
        {14, "TX"},  {-1, "GND"}, {15, "RX"},    {17, "ce1"}, {18, "ce0"},    {27, ""},      {-1, "GND"},
        {22, ""},    {23, ""},    {-1, "3V3"},   {24, ""},    {10, "MOSI"},   {-1, "GND"},   {9, "MISO"},
        {25, ""},    {11, "SCLK"}, {8, "CE0"},   {-1, "GND"}, {7, "CE1"},     {0, "ID_SD"},  {1, "ID_SC"},
        {5, ""},     {-1, "GND"}, {6, ""},       {12, ""},    {13, ""},       {-1, "GND"},   {19, "miso"},
        {16, "ce2"}, {26, ""},    {20, "mosi"},  {-1, "GND"}, {21, "sclk"},
    };
    for (int pin = 1; pin <= 40; ++pin) {
        SCOPED_TRACE(pin);
        const Pin& expected = pins[pin - 1];
        EXPECT_EQ(gpio->pin_name(static_cast<uint8_t>(pin)), expected.label);
        fake.clear_calls();
        if (expected.gpio >= 0) {
            // The fake is told to report mode 3 for this GPIO, so getting 3 back proves the value
            // came from the daemon.
            fake.set_mode(static_cast<unsigned>(expected.gpio), 3);
            EXPECT_EQ(gpio->pin_mode(static_cast<uint8_t>(pin)), 3);
        } else {
            EXPECT_EQ(gpio->pin_mode(static_cast<uint8_t>(pin)), testing::kBadGpio);
        }
        ASSERT_EQ(fake.calls().size(), 1U);
        EXPECT_EQ(fake.calls()[0].p1, expected.gpio >= 0 ? static_cast<std::uint32_t>(expected.gpio) : kNoGpio);
    }
    EXPECT_EQ(gpio->pin_name(0), "");
    EXPECT_EQ(gpio->pin_name(41), "");
}

// Each case names the command, the call, and the expected p1 and p2. For example, header pin 13
// goes out as GPIO 27 and pin 33 as GPIO 13, and set_PWM_mode on pin 33 sends kModes with p2 4.
TEST_F(GPIOTest, EveryOperationMakesOneDaemonCallAndReturnsItsResult) {
    struct Case {
        const char* name;
        std::uint32_t cmd;
        std::function<int()> call;
        std::uint32_t gpio, p2;
    };
    const Case cases[] = {
        {"pin_mode", testing::kModeg, [&] { return gpio->pin_mode(13); }, 27, 0},
        {"set_pin_mode", testing::kModes, [&] { return gpio->set_pin_mode(13, 1); }, 27, 1},
        {"read_pin", testing::kRead, [&] { return gpio->read_pin(13); }, 27, 0},
        {"write_pin", testing::kWrite, [&] { return gpio->write_pin(13, 1); }, 27, 1},
        {"set_PWM_mode", testing::kModes, [&] { return gpio->set_PWM_mode(33); }, 13, 4},
        {"set_PWM_freq", testing::kPfs, [&] { return gpio->set_PWM_freq(33, 800); }, 13, 800},
        {"set_PWM_duty_cycle", testing::kPwm, [&] { return gpio->set_PWM_duty_cycle(33, 200); }, 13, 200},
        {"get_PWM_freq", testing::kPfg, [&] { return gpio->get_PWM_freq(33); }, 13, 0},
        {"get_PWM_duty_cycle", testing::kGdc, [&] { return gpio->get_PWM_duty_cycle(33); }, 13, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripted results include zero, positive values and negative error codes. Each must come
        // back unchanged, so the wrapper neither interprets nor throws on daemon errors.
        for (const int result : {0, 1, 200, -41, -2001}) {
            fake.clear_calls();
            fake.script(c.cmd, result);
            EXPECT_EQ(c.call(), result);
            const auto calls = fake.calls();
            ASSERT_EQ(calls.size(), 1U);
            EXPECT_EQ(calls[0].cmd, c.cmd);
            EXPECT_EQ(calls[0].p1, c.gpio);
            EXPECT_EQ(calls[0].p2, c.p2);
            // Removes the script, so each result is set fresh on the next pass and no leftover
            // script leaks into the next case.
            fake.clear_script(c.cmd);
        }
    }
}

// Every pin-addressed operation, or only the PWM ones.
std::vector<std::function<int(uint8_t)>> pin_operations(gpio::GPIO& gpio, bool pwm_only) {
    // The lambdas capture gpio by reference, so the returned list must not outlive the GPIO
    // object.
    std::vector<std::function<int(uint8_t)>> operations = {
        [&](uint8_t pin) { return gpio.set_PWM_mode(pin); },
        [&](uint8_t pin) { return gpio.set_PWM_freq(pin, 100); },
        [&](uint8_t pin) { return gpio.set_PWM_duty_cycle(pin, 1); },
        [&](uint8_t pin) { return gpio.get_PWM_freq(pin); },
        [&](uint8_t pin) { return gpio.get_PWM_duty_cycle(pin); },
    };
    if (!pwm_only) {
        operations.push_back([&](uint8_t pin) { return gpio.pin_mode(pin); });
        operations.push_back([&](uint8_t pin) { return gpio.set_pin_mode(pin, 0); });
        operations.push_back([&](uint8_t pin) { return gpio.read_pin(pin); });
        operations.push_back([&](uint8_t pin) { return gpio.write_pin(pin, 0); });
    }
    return operations;
}

TEST_F(GPIOTest, PinOutsideTheHeaderFailsBeforeAnyDaemonCall) {
    for (const auto& operation : pin_operations(*gpio, false)) {
        EXPECT_THAT([&] { operation(0); },
                    ThrowsMessage<ensure_error>(HasSubstr(": `pin >= 1` (pin must be >= 1)")));
        EXPECT_THAT([&] { operation(41); },
                    ThrowsMessage<ensure_error>(HasSubstr(": `pin <= 40` (pin must be <= 40)")));
    }
    // No call at all reaches the fake, which shows the pin range checks run before anything is
    // sent.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(GPIOTest, PwmOnlyOnTheFourHardwarePwmPins) {
    struct Case { uint8_t pin; std::uint32_t gpio, mode; };
    // The mode the fake records after set_PWM_mode differs by pin: 2 for pins 12 and 35, and 4 for
    // pins 32 and 33.
    for (const Case& c : {Case{12, 18, 2}, Case{32, 12, 4}, Case{33, 13, 4}, Case{35, 19, 2}}) {
        SCOPED_TRACE(int{c.pin});
        fake.clear_calls();
        EXPECT_EQ(gpio->set_PWM_mode(c.pin), 0);
        EXPECT_EQ(fake.mode(c.gpio), static_cast<int>(c.mode));
    }

    fake.clear_calls();
    for (const auto& operation : pin_operations(*gpio, true)) {
        // Pin 11 has a GPIO but no PWM, while pin 1 has no GPIO, shown as -1. Both are refused
        // with a runtime_error naming the pin and the GPIO.
        EXPECT_THAT([&] { operation(11); }, ThrowsMessage<std::runtime_error>("Pin 11 (GPIO 17) does't support PWM"));
        EXPECT_THAT([&] { operation(1); }, ThrowsMessage<std::runtime_error>("Pin 1 (GPIO -1) does't support PWM"));
    }
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(GPIOTest, LentLockIsRecursiveAndBlocksOtherThreads) {
    std::future<int> other;
    {
        // While this guard lives, the GPIO lock is held by this thread.
        auto held = gpio->lock();
        EXPECT_EQ(gpio->write_pin(13, 1), 0);  // re-entered on the holding thread
        other = std::async(std::launch::async, [&] { return gpio->read_pin(13); });
        // The other thread's read_pin stays blocked, and no read reaches the fake, until the
        // guard's scope ends.
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
        EXPECT_TRUE(fake.calls(testing::kRead).empty());
    }
    // Once the lock is released, the read goes through and sees the 1 that write_pin left on GPIO
    // 27.
    EXPECT_EQ(other.get(), 1);
}

TEST_F(GPIOTest, BrokenConnectionGivesNegativeResults) {
    // As in the service's entry; otherwise the client's next send ends the process.
    std::signal(SIGPIPE, SIG_IGN);
    fake.break_connections();
    // Several rounds show that once the link is broken, every later call keeps returning a
    // negative code; none throws and none reconnects.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_LT(gpio->read_pin(13), 0);
        EXPECT_LT(gpio->write_pin(13, 1), 0);
    }
}

}  // namespace
}  // namespace vantaro::control_unit
