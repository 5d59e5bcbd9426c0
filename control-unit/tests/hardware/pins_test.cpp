/*
 * Tests the pin wrappers PinReader, PinWriter and PinPWM against a fake GPIO daemon that records
 * each command and can be scripted to answer a command with a given result. Each wrapper maps a
 * physical header pin number to a GPIO, sets the pin's mode in its constructor, and sends level or
 * PWM commands afterwards. Active-low polarity is applied by inverting levels and duty cycles in
 * both directions. A failing daemon answer becomes a gpio::GPIOError whose message starts with
 * that operation's own text. Pins outside the header, or pins without hardware PWM for PinPWM, are
 * rejected before any command is sent.
 */
#include "hardware/pins.hpp"

#include <csignal>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/misc.hpp"
#include "support/gpio_daemon.hpp"

namespace vantaro::control_unit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using gpio::PinState;
using testing::failure_text;
using testing::GpioDaemonTest;

using PinsTest = GpioDaemonTest;

// Header pin 13 is GPIO 27; header pin 12 is GPIO 18, which has hardware PWM.
constexpr uint8_t kPin = 13;
constexpr unsigned kGpio = 27;
constexpr uint8_t kPwmPin = 12;
constexpr unsigned kPwmGpio = 18;

// These are pure conversion helpers; no daemon is involved.
TEST(PinConversions, LevelsAndDutyCycles) {
    EXPECT_EQ(gpio::invert_pin_state(PinState::LOW), PinState::HIGH);
    EXPECT_EQ(gpio::invert_pin_state(PinState::HIGH), PinState::LOW);
    // 2 is neither LOW nor HIGH, so there is nothing to invert.
    EXPECT_THAT([] { gpio::invert_pin_state(static_cast<PinState>(2)); },
                ThrowsMessage<std::runtime_error>("Invalid PinState"));

    EXPECT_EQ(gpio::apply_active_low(PinState::LOW, true), PinState::HIGH);
    EXPECT_EQ(gpio::apply_active_low(PinState::HIGH, true), PinState::LOW);
    // Without active-low the state passes through untouched, even values that are not valid
    // states, such as 2 and -3.
    for (const int value : {0, 1, 2, -3}) {
        EXPECT_EQ(gpio::apply_active_low(static_cast<PinState>(value), false), static_cast<PinState>(value));
    }
    // With active-low the value must be inverted, so an invalid one throws.
    EXPECT_THAT([] { gpio::apply_active_low(static_cast<PinState>(-3), true); },
                ThrowsMessage<std::runtime_error>("Invalid PinState"));

    struct Case { uint8_t duty, inverted; };
    // Inverting maps a duty cycle d to 255 - d, for example 200 to 55 and 128 to 127. Applying it
    // twice gives d back.
    for (const Case c : {Case{0, 255}, Case{200, 55}, Case{255, 0}, Case{128, 127}}) {
        EXPECT_EQ(gpio::invert_duty_cycle(c.duty, true), c.inverted);
        EXPECT_EQ(gpio::invert_duty_cycle(c.inverted, true), c.duty);
        EXPECT_EQ(gpio::invert_duty_cycle(c.duty, false), c.duty);
    }
}

// Every pin operation, with the command whose answer decides it and the start of its failure message.
// prepare builds what must exist before the scripted answer and returns the operation under test.
struct OperationCase {
    const char* name;
    std::uint32_t cmd;
    const char* failure;
    std::function<std::function<void()>(std::shared_ptr<gpio::GPIOBase>, bool active_low)> prepare;
};

// Builds the pin on the heap so the returned lambda can keep it alive through a shared pointer
// after prepare returns.
template <typename Pin, typename... Args>
std::shared_ptr<Pin> make_pin(Args&&... args) {
    return std::make_shared<Pin>(std::forward<Args>(args)...);
}

// Covers each constructor step and each method that talks to the daemon. Constructor cases build a
// temporary pin inside the operation, so the scripted answer hits the constructor itself.
const OperationCase operation_cases[] = {
    {"PinReader()", testing::kModes, "Cannot set input mode for pin=13",
     [](auto gpio, bool low) { return [=] { gpio::PinReader(gpio, kPin, low); }; }},
    {"PinReader::read", testing::kRead, "Error while reading pin 13",
     [](auto gpio, bool low) { return [pin = make_pin<gpio::PinReader>(gpio, kPin, low)] { pin->read(); }; }},
    {"PinWriter() mode", testing::kModes, "Cannot set output mode for pin=13",
     [](auto gpio, bool low) { return [=] { gpio::PinWriter(gpio, kPin, low, PinState::LOW); }; }},
    {"PinWriter() initial level", testing::kWrite, "Error while writing pin 13",
     [](auto gpio, bool low) { return [=] { gpio::PinWriter(gpio, kPin, low, PinState::HIGH); }; }},
    {"PinWriter::set_high", testing::kWrite, "Error while writing pin 13",
     [](auto gpio, bool low) {
         return [pin = make_pin<gpio::PinWriter>(gpio, kPin, low, PinState::LOW)] { pin->set_high(); };
     }},
    {"PinWriter::set_low", testing::kWrite, "Error while writing pin 13",
     [](auto gpio, bool low) {
         return [pin = make_pin<gpio::PinWriter>(gpio, kPin, low, PinState::LOW)] { pin->set_low(); };
     }},
    {"PinWriter::read", testing::kRead, "Error while reading pin 13",
     [](auto gpio, bool low) {
         return [pin = make_pin<gpio::PinWriter>(gpio, kPin, low, PinState::LOW)] { pin->read(); };
     }},
    {"PinPWM() mode", testing::kModes, "Cannot set PWM mode for pin=12",
     [](auto gpio, bool low) { return [=] { gpio::PinPWM(gpio, kPwmPin, low, std::nullopt, std::nullopt); }; }},
    {"PinPWM() frequency", testing::kPfs, "Cannot set PWM frequency",
     [](auto gpio, bool low) { return [=] { gpio::PinPWM(gpio, kPwmPin, low, 1000, std::nullopt); }; }},
    {"PinPWM() duty cycle", testing::kPwm, "Cannot set PWM duty cycle",
     [](auto gpio, bool low) { return [=] { gpio::PinPWM(gpio, kPwmPin, low, std::nullopt, 10); }; }},
    {"PinPWM::set_freq", testing::kPfs, "Cannot set PWM frequency",
     [](auto gpio, bool low) {
         return [pin = make_pin<gpio::PinPWM>(gpio, kPwmPin, low, std::nullopt, 0)] { pin->set_freq(500); };
     }},
    {"PinPWM::set_duty_cycle", testing::kPwm, "Cannot set PWM duty cycle",
     [](auto gpio, bool low) {
         return [pin = make_pin<gpio::PinPWM>(gpio, kPwmPin, low, std::nullopt, 0)] { pin->set_duty_cycle(7); };
     }},
    {"PinPWM::get_duty_cycle", testing::kGdc, "Cannot get PWM duty cycle",
     [](auto gpio, bool low) {
         return [pin = make_pin<gpio::PinPWM>(gpio, kPwmPin, low, std::nullopt, 0)] { pin->get_duty_cycle(); };
     }},
};

// Any negative daemon answer is a failure, not only the documented codes: a broken daemon
// connection must never read as a level or pass as a setting.
TEST_F(PinsTest, DaemonResultsPerOperation) {
    for (const auto& c : operation_cases) {
        for (const bool active_low : {false, true}) {
            // Each operation is tried with success and with three negative answers of different
            // sizes, in both polarities, so every combination of code and polarity is checked.
            for (const int result : {0, -3, -41, -2001}) {
                SCOPED_TRACE(::testing::Message() << c.name << (active_low ? " active-low" : " active-high")
                                                  << " answered " << result);
                // The pin is built here while nothing is scripted yet, so its construction
                // commands cannot consume the failing answer meant for the operation.
                const auto operation = c.prepare(gpio, active_low);
                fake.script(c.cmd, result);
                if (result == 0) {
                    EXPECT_NO_THROW(operation());
                } else {
                    EXPECT_THAT(operation, ThrowsMessage<gpio::GPIOError>(failure_text(c.failure, result)));
                }
                // Clearing the script keeps the failing answer from reaching the next case's
                // setup.
                fake.clear_script(c.cmd);
            }
        }
    }
}

TEST_F(PinsTest, ConstructorsSetTheModeOnce) {
    // A reader sets input mode, which the fake records as 0.
    gpio::PinReader reader(gpio, kPin, false);
    EXPECT_EQ(fake.mode(kGpio), 0);
    fake.clear_calls();

    // Starting the line at 1 makes the writer's initial write visible, because an active-low HIGH
    // must drive it to 0.
    fake.set_level(kGpio, 1);
    gpio::PinWriter writer(gpio, kPin, true, PinState::HIGH);
    EXPECT_THAT(commands(), ElementsAre(testing::kModes, testing::kWrite));
    EXPECT_EQ(fake.mode(kGpio), 1);
    EXPECT_EQ(fake.level(kGpio), 0);
    fake.clear_calls();

    // With both a frequency and a duty cycle given, the constructor sends mode 2, then the
    // frequency, then the duty cycle, in that order.
    gpio::PinPWM pwm(gpio, kPwmPin, false, 1000, 0x1FF);
    EXPECT_THAT(commands(), ElementsAre(testing::kModes, testing::kPfs, testing::kPwm));
    EXPECT_EQ(fake.mode(kPwmGpio), 2);
    EXPECT_EQ(fake.frequency(kPwmGpio), 1000);
    EXPECT_EQ(fake.duty_cycle(kPwmGpio), 255);  // low 8 bits
    fake.clear_calls();

    // With neither a frequency nor a duty cycle, only the mode command is sent.
    gpio::PinPWM mode_only(gpio, 33, false, std::nullopt, std::nullopt);
    EXPECT_THAT(commands(), ElementsAre(testing::kModes));
}

TEST_F(PinsTest, LevelsFollowThePolarity) {
    struct Case { bool active_low; int high_level; };
    // High on the wire is 1 for active-high and 0 for active-low. Each case expects the logical
    // state to survive both a write and a read back.
    for (const Case c : {Case{false, 1}, Case{true, 0}}) {
        SCOPED_TRACE(c.active_low);
        gpio::PinWriter writer(gpio, kPin, c.active_low, PinState::LOW);
        gpio::PinReader reader(gpio, 15, c.active_low);  // GPIO 22
        // An initial LOW puts the opposite of the high level on the line.
        EXPECT_EQ(fake.level(kGpio), 1 - c.high_level);
        writer.set_high();
        EXPECT_EQ(fake.level(kGpio), c.high_level);
        // Reading back a writer undoes the polarity, so it reports the logical state that was just
        // set.
        EXPECT_EQ(writer.read(), PinState::HIGH);
        writer.set_low();
        EXPECT_EQ(fake.level(kGpio), 1 - c.high_level);
        EXPECT_EQ(writer.read(), PinState::LOW);
        writer.write(PinState::HIGH);
        EXPECT_EQ(fake.level(kGpio), c.high_level);

        // The reader inverts raw levels in the same way, so the case's high level on GPIO 22 reads
        // as HIGH.
        fake.set_level(22, c.high_level);
        EXPECT_EQ(reader.read(), PinState::HIGH);
        fake.set_level(22, 1 - c.high_level);
        EXPECT_EQ(reader.read(), PinState::LOW);
    }
}

TEST_F(PinsTest, InvalidStateOnWrite) {
    gpio::PinWriter high(gpio, kPin, false, PinState::LOW);
    gpio::PinWriter low(gpio, 15, true, PinState::LOW);
    fake.clear_calls();
    // Active-high passes the value on, and the daemon refuses it.
    EXPECT_THAT([&] { high.write(static_cast<PinState>(2)); },
                ThrowsMessage<gpio::GPIOError>(failure_text("Error while writing pin 13", -5)));
    ASSERT_EQ(fake.calls().size(), 1U);
    // The raw value 2 reached the daemon unchanged as the write's second parameter.
    EXPECT_EQ(fake.calls()[0].p2, 2U);
    fake.clear_calls();
    // Active-low must invert first, and inverting 2 throws before any command is sent, so the
    // daemon sees nothing.
    EXPECT_THAT([&] { low.write(static_cast<PinState>(2)); }, ThrowsMessage<std::runtime_error>("Invalid PinState"));
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(PinsTest, PwmDutyCycleFollowsThePolarity) {
    struct Case { bool active_low; uint8_t duty, sent; };
    // Active-low sends 255 - duty on the wire (0 as 255, 200 as 55), while active-high sends the
    // duty unchanged.
    for (const Case c : {Case{true, 0, 255}, Case{true, 200, 55}, Case{false, 200, 200}, Case{false, 0, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.active_low << " " << int{c.duty});
        gpio::PinPWM pin(gpio, kPwmPin, c.active_low, 1000, std::nullopt);
        pin.set_duty_cycle(c.duty);
        EXPECT_EQ(fake.duty_cycle(kPwmGpio), c.sent);
        // get_duty_cycle inverts the value the daemon holds, so the caller gets back the duty it
        // set.
        EXPECT_EQ(pin.get_duty_cycle(), c.duty);
    }
}

TEST_F(PinsTest, PwmFrequencyAcceptsTheDaemonsChoice) {
    gpio::PinPWM pin(gpio, kPwmPin, false, std::nullopt, std::nullopt);
    // A positive answer, here 1250 instead of the requested 1000, is taken as the daemon's chosen
    // frequency rather than as an error.
    fake.script(testing::kPfs, 1250);
    EXPECT_NO_THROW(pin.set_freq(1000));
    ASSERT_EQ(fake.calls(testing::kPfs).size(), 1U);
    // The requested frequency is still the one that was sent.
    EXPECT_EQ(fake.calls(testing::kPfs)[0].p2, 1000U);
}

TEST_F(PinsTest, PinWithoutHardwarePwmOrOutsideTheHeader) {
    // Header pin 11 (GPIO 17) has no hardware PWM, so PinPWM refuses it before setting any mode.
    EXPECT_THAT([&] { gpio::PinPWM(gpio, 11, false, 1000, std::nullopt); },
                ThrowsMessage<std::runtime_error>("Pin 11 (GPIO 17) does't support PWM"));
    // 41 and 0 lie outside the header's pin numbers and fail the constructor's ensure check.
    EXPECT_THROW(gpio::PinReader(gpio, 41, false), ensure_error);
    EXPECT_THROW(gpio::PinWriter(gpio, 0, false, PinState::LOW), ensure_error);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(PinsTest, BrokenDaemonConnectionFailsReads) {
    // Ignoring SIGPIPE makes writes on the broken connection fail with an error instead of
    // terminating the test process.
    std::signal(SIGPIPE, SIG_IGN);
    gpio::PinReader reader(gpio, kPin, false);
    gpio::PinWriter writer(gpio, 15, true, PinState::LOW);
    // Once the connection breaks, reads must throw with a negative code rather than return a
    // level.
    fake.break_connections();
    EXPECT_THAT([&] { reader.read(); }, ThrowsMessage<gpio::GPIOError>(HasSubstr("Error while reading pin 13: -")));
    EXPECT_THAT([&] { writer.read(); }, ThrowsMessage<gpio::GPIOError>(HasSubstr("Error while reading pin 15: -")));
}

}  // namespace
}  // namespace vantaro::control_unit
