/*
 * Tests setHWDefaults and run_hw_defaults against a simulated I2C bus with five chips, a mock GPIO
 * and a manual clock. Each run takes a YAML configuration built by config_text. Afterwards the
 * tests check the captured warning-and-above log lines, the four registers of each chip, that no
 * bus descriptor stays open, and the state of the refresher pin. The fixture drives the refresher
 * pin high first, so a later low reading shows the code drove it. The stop test runs the mode on
 * its own thread and requests the stop while the mode sleeps on the clock.
 */
#include "app/hw_defaults.hpp"

#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "core/misc.hpp"
#include "hardware/mock_gpio.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"
#include "support/sim_i2c_bus.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::SimI2CBus;
using Op = SimI2CBus::Op;
using Strings = std::vector<std::string>;

// The same pin as the default "pin: 7" of config_text; the tests read its mode and level back from
// the mock GPIO.
constexpr int kRefresherPin = 7;
// FL, FR, FC, RL, RR.
constexpr int kAddresses[] = {0x20, 0x21, 0x22, 0x23, 0x24};
// In the order of kAddresses, so that index i labels a failing register check of kAddresses[i].
constexpr const char* kNames[] = {"FL", "FR", "FC", "RL", "RR"};

// With rear false, rear_cameras_enabled is false and no RL or RR keys are written, so only three
// boards are configured. The refresher argument replaces the body of battery_refresher, which lets
// BadConfigurationTouchesNoBoard pass broken blocks.
std::string config_text(bool rear, const std::string& refresher = "  pin: 7\n") {
    std::string text = fmt::format(
        "global:\n  interface: {}\n"
        "camera:\n  FL: 0x20\n  FR: 0x21\n  FC: 0x22\n  rear_cameras_enabled: {}\n",
        SimI2CBus::device, rear);
    // The first case expects kReset at 0x24, so this also checks that the octal spelling is read
    // as that address.
    if (rear) text += "  RL: 0x23\n  RR: 044\n";  // octal 044 is 0x24
    return text + "battery_refresher:\n" + refresher;
}

// The level lines of the run (warning and above), as "module: message".
Strings problems(testing::LogCapture& capture) {
    Strings lines;
    for (const auto& record : testing::log_records(capture)) {
        // Keeps warn, err and critical records; info and debug lines of a successful run leave the
        // list empty.
        if (record.level >= spdlog::level::warn) lines.push_back(record.module + ": " + record.message);
    }
    return lines;
}

class HWDefaults : public ::testing::Test {
protected:
    // Starts the pin high so that the later check for a low level means the code drove it low.
    HWDefaults() { gpio_->write_pin(kRefresherPin, 1); }

    // A fresh bus per case or fixture, so register values and the transfer log never carry over.
    static std::shared_ptr<SimI2CBus> make_bus() {
        auto bus = std::make_shared<SimI2CBus>();
        for (const int address : kAddresses) {
            bus->add_chip(address);
            // Not the power-on values, so that untouched registers show.
            for (const std::uint8_t reg : {2, 3}) bus->set_register(address, reg, 0x5a);
            // Registers 6 and 7 are set to 0x00, the opposite of kReset's configuration bytes, so
            // a written board and an untouched one differ in every register.
            for (const std::uint8_t reg : {6, 7}) bus->set_register(address, reg, 0x00);
        }
        return bus;
    }

    // Output 0, output 1, configuration 0, configuration 1.
    static std::vector<int> registers(const SimI2CBus& bus, int address) {
        // Same order as kReset and kUntouched, so the vectors compare directly.
        return {bus.register_value(address, 2), bus.register_value(address, 3), bus.register_value(address, 6),
                bus.register_value(address, 7)};
    }

    testing::LogCapture capture_;
    std::shared_ptr<SimI2CBus> bus_ = make_bus();
    std::shared_ptr<gpio::MockGPIO> gpio_ = std::make_shared<gpio::MockGPIO>();
    // AUTO mode, so settling sleeps do not block the test; each one is still recorded for
    // sleeps().
    ManualClock clock_{ManualClock::Mode::AUTO};
};

const std::vector<int> kReset = {0x00, 0x00, 0xff, 0xff};
// Exactly the values make_bus writes, i.e. a chip the code never wrote.
const std::vector<int> kUntouched = {0x5a, 0x5a, 0x00, 0x00};

TEST_F(HWDefaults, EveryConfiguredBoardIsTriedAndFailuresAreNamed) {
    struct Case {
        std::string name;
        bool rear;
        std::function<void(SimI2CBus&)> prepare;
        bool result;
        Strings problems;
        std::vector<std::vector<int>> registers;  // FL to RR
    };
    const Case cases[] = {
        {"AllBoardsWithRearCameras", true, nullptr, true, {}, {kReset, kReset, kReset, kReset, kReset}},
        // RL and RR need no address and are not touched.
        {"RearCamerasOff", false, nullptr, true, {}, {kReset, kReset, kReset, kUntouched, kUntouched}},
        {"FrontRightDoesNotAnswer", true, [](SimI2CBus& bus) { bus.refuse_slave(0x21); }, false,
         {"I2C: Cannot access i2c slave address `33`",
          "HWDefaults: Error during `FR` PCA9555 reset to defaults: cannot open communication"},
         {kReset, kUntouched, kReset, kReset, kReset}},
        // The configuration registers of FL are not written after its second output write failed.
        {"SecondOutputWriteFailsOnFrontLeft", false, [](SimI2CBus& bus) { bus.fail(0x20, 3, Op::WRITE); }, false,
         {"HWDefaults: Error during `FL` PCA9555 reset to defaults: cannot set output values to register 1"},
         {{0x00, 0x5a, 0x00, 0x00}, kReset, kReset, kUntouched, kUntouched}},
        {"ClosingFails", false, [](SimI2CBus& bus) { bus.fail_close(); }, false,
         {"HWDefaults: Error during `FL` PCA9555 reset to defaults: cannot close communication",
          "HWDefaults: Error during `FR` PCA9555 reset to defaults: cannot close communication",
          "HWDefaults: Error during `FC` PCA9555 reset to defaults: cannot close communication"},
         {kReset, kReset, kReset, kUntouched, kUntouched}},
    };
    // Each case gets its own capture, bus and clock; gpio_ is shared, so the pin is raised again
    // at the end of the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture capture;
        auto bus = make_bus();
        // Failures are injected before the run: a refused slave, a failing write to one register,
        // or a failing close.
        if (c.prepare) c.prepare(*bus);
        ManualClock clock(ManualClock::Mode::AUTO);

        EXPECT_EQ(setHWDefaults(YAML::Load(config_text(c.rear)), gpio_, bus, clock), c.result);

        EXPECT_EQ(problems(capture), c.problems);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(registers(*bus, kAddresses[i]), c.registers[i]) << kNames[i];
        }
        // Holds in every case, including a refused open and a failing close.
        EXPECT_EQ(bus->open_descriptors(), 0);
        // The refresher output is driven low before any board.
        EXPECT_EQ(gpio_->pin_mode(kRefresherPin), 1);
        EXPECT_EQ(gpio_->read_pin(kRefresherPin), 0);
        // Restores the high level so the next case's low check is meaningful.
        gpio_->write_pin(kRefresherPin, 1);
    }
}

TEST_F(HWDefaults, EachOpenedBoardSettlesForOneHundredMilliseconds) {
    ASSERT_TRUE(setHWDefaults(YAML::Load(config_text(false)), gpio_, bus_, clock_));
    // Rear cameras off gives three boards (FL, FR, FC), hence three 100 ms sleeps.
    EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::duration>{100ms, 100ms, 100ms}));
    // Each board: opened, then the four registers in order, then closed.
    const Strings fc_transfers = {"0x22 slave", "0x22 w2=00", "0x22 w3=00", "0x22 w6=ff", "0x22 w7=ff",
                                  "0x22 close"};
    const auto log = bus_->log();
    ASSERT_GE(log.size(), fc_transfers.size());
    // FC is the last board configured, so its six transfers are the tail of the bus log.
    EXPECT_EQ(Strings(log.end() - static_cast<std::ptrdiff_t>(fc_transfers.size()), log.end()), fc_transfers);
}

TEST_F(HWDefaults, BadConfigurationTouchesNoBoard) {
    // Each block throws; the bus log and the pin are only checked once, after all four throwing
    // calls.
    for (const std::string refresher : {"  other: 1\n", "  pin: 41\n", "  pin: 263\n"}) {
        SCOPED_TRACE(refresher);
        EXPECT_ANY_THROW(setHWDefaults(YAML::Load(config_text(false, refresher)), gpio_, bus_, clock_));
    }
    auto no_rear_address = YAML::Load(config_text(true));
    // Rear cameras stay enabled, but RR has no address, which must also throw.
    no_rear_address["camera"].remove("RR");
    EXPECT_ANY_THROW(setHWDefaults(no_rear_address, gpio_, bus_, clock_));
    EXPECT_TRUE(bus_->log().empty());
    // Still high, so the configuration is checked before the refresher pin is driven.
    EXPECT_EQ(gpio_->read_pin(kRefresherPin), 1);
}

TEST_F(HWDefaults, ModeResultAndDryRunRefusal) {
    const Logger main_logger("main");
    // Returns 0 on success and logs no problem.
    EXPECT_EQ(run_hw_defaults(YAML::Load(config_text(false)), false, main_logger, gpio_, bus_, clock_), 0);
    EXPECT_TRUE(problems(capture_).empty());

    // FC refuses, so setHWDefaults fails and the mode returns -1 after the main logger reports it.
    bus_->refuse_slave(0x22);
    EXPECT_EQ(run_hw_defaults(YAML::Load(config_text(false)), false, main_logger, gpio_, bus_, clock_), -1);
    EXPECT_EQ(testing::log_messages(capture_, "main"), Strings{"setHWDefaults returned false"});

    // Clears the bus log and raises the pin again, so the two checks below see only what the
    // dry-run call did.
    bus_->clear_log();
    gpio_->write_pin(kRefresherPin, 1);
    // A dry run is refused with ensure_error before any bus transfer or pin change.
    EXPECT_THROW(run_hw_defaults(YAML::Load(config_text(false)), true, main_logger, gpio_, bus_, clock_),
                 ensure_error);
    EXPECT_TRUE(bus_->log().empty());
    EXPECT_EQ(gpio_->read_pin(kRefresherPin), 1);
}

// A signal during the mode: the board in progress completes its reset, no further board is begun and the
// mode fails.
TEST_F(HWDefaults, AStopBeginsNoFurtherBoardAndFailsTheMode) {
    const Logger main_logger("main");
    // Not AUTO: a sleep waits on this clock, so the mode halts in FL's settling sleep until the
    // stop.
    ManualClock clock;
    std::stop_source stop;
    // On its own thread, because the mode blocks on the clock while the test requests the stop.
    auto mode = std::async(std::launch::async, [&] {
        return run_hw_defaults(YAML::Load(config_text(true)), false, main_logger, gpio_, bus_, clock,
                               stop.get_token());
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // FL settles
    stop.request_stop();
    EXPECT_EQ(mode.get(), -1);
    // FL was already open when the stop came and still completes all four writes.
    EXPECT_EQ(registers(*bus_, kAddresses[0]), kReset);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(registers(*bus_, kAddresses[i]), kUntouched) << kNames[i];
    EXPECT_EQ(bus_->open_descriptors(), 0);
    // One line per board not begun, in configuration order, then the failure logged by main.
    EXPECT_EQ(problems(capture_), (Strings{"HWDefaults: Stopped: `FR` PCA9555 not reset to defaults",
                                           "HWDefaults: Stopped: `FC` PCA9555 not reset to defaults",
                                           "HWDefaults: Stopped: `RL` PCA9555 not reset to defaults",
                                           "HWDefaults: Stopped: `RR` PCA9555 not reset to defaults",
                                           "main: setHWDefaults returned false"}));
}

}  // namespace
}  // namespace vantaro::control_unit
