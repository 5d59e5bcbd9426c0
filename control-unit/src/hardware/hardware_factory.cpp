/*
 * Builds each hardware device either as a real driver on GPIO, I2C or processes, or, in a dry run,
 * as a mock. For most devices a helper reads and checks the YAML settings before the mode is
 * looked at, so a dry run and a real run refuse the same configuration with the same text.
 * check_settings runs all of these helpers without building anything. Pins are header pin numbers
 * from 1 to 40, each paired with a logic key whose value 0 makes the pin active low. The clock,
 * stop latch and process runner are passed on to the devices that wait, stop or run commands.
 */
#include "hardware/hardware_factory.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/setting.hpp"
#include "hardware/battery_refresher.hpp"
#include "hardware/beacon.hpp"
#include "hardware/camera_power.hpp"
#include "hardware/engine.hpp"
#include "hardware/led.hpp"
#include "hardware/lens_drv.hpp"
#include "hardware/mock_battery_refresher.hpp"
#include "hardware/mock_beacon.hpp"
#include "hardware/mock_camera_power.hpp"
#include "hardware/mock_engine.hpp"
#include "hardware/mock_gpio.hpp"
#include "hardware/mock_led.hpp"
#include "hardware/mock_lens_drv.hpp"
#include "hardware/mock_power_holder.hpp"
#include "hardware/mock_power_off_command.hpp"
#include "hardware/mock_roof.hpp"
#include "hardware/mock_server.hpp"
#include "hardware/mock_spi_reader.hpp"
#include "hardware/roof.hpp"
#include "hardware/server.hpp"

namespace vantaro::control_unit {

namespace {

using gpio::PinState;

constexpr int kFirstHeaderPin = 1;
constexpr int kLastHeaderPin = 40;

// Names a setting as section and key joined by a dot, e.g. led.pwm_frequency, the form the errors
// below report.
std::string key_path(const char* section, const char* key) { return std::string(section) + "." + key; }

// A header pin, checked as the integer read: narrowing first would turn 263 and -249 into pin 7.
uint8_t header_pin(const YAML::Node& config, const char* section, const char* key) {
    const int pin = setting<int>(config, section, key);
    if (pin < kFirstHeaderPin || pin > kLastHeaderPin) {
        // The error names the key and quotes the value given, e.g. 41 for a pin.
        throw ConfigError(key_path(section, key),
                          fmt::format("must be a header pin from {} to {}, given {}", kFirstHeaderPin, kLastHeaderPin,
                                      pin));
    }
    return static_cast<uint8_t>(pin);
}

// A `_logic_one` key of 0 makes the pin active low.
bool active_low(const YAML::Node& config, const char* section, const char* key) {
    // Any other value, e.g. 1, 2 or -1, leaves the pin active high.
    return setting<int>(config, section, key) == 0;
}

// A header pin and its polarity, as handed to the pin readers and writers.
struct PinSettings {
    uint8_t pin;
    bool active_low;
};

PinSettings pin_settings(const YAML::Node& config, const char* section, const char* pin_key, const char* logic_key) {
    // The pin is read before the logic key, so when both are wrong the pin's error is the one
    // thrown.
    const uint8_t pin = header_pin(config, section, pin_key);
    return {pin, active_low(config, section, logic_key)};
}

std::unique_ptr<gpio::PinWriter> writer(const std::shared_ptr<gpio::GPIOBase>& gpio, PinSettings settings,
                                        PinState initial) {
    // initial is the writer's starting state: the callers below pick LOW for the beacon and the
    // server's power button, and HIGH for the camera supply and the roof.
    return std::make_unique<gpio::PinWriter>(gpio, settings.pin, settings.active_low, initial);
}

std::unique_ptr<gpio::PinReader> reader(const std::shared_ptr<gpio::GPIOBase>& gpio, PinSettings settings) {
    return std::make_unique<gpio::PinReader>(gpio, settings.pin, settings.active_low);
}

// Each device's settings are read and checked by one function that both modes call first, so that a
// dry run refuses, with the same text, whatever a real run refuses before it touches the hardware.

struct LedSettings {
    // The LED's header pin, which must have hardware PWM; inverse comes from the side's
    // inverse_pwm key, and frequency is positive.
    uint8_t pin;
    bool inverse;
    int frequency;
};

// type 0 selects the left LED's keys and any other value the right's.
LedSettings led_settings(const YAML::Node& config, int type) {
    const bool left = type == 0;
    const char* pin_key = left ? "pin_power_left" : "pin_power_right";
    const uint8_t pin = header_pin(config, "led", pin_key);
    // A pin without hardware PWM is refused under the pin's key: pin 7 maps to GPIO 4, which is
    // not one of 12, 13, 18 or 19, while pin 12 maps to GPIO 18 and passes.
    check_setting(key_path("led", pin_key), [&] { gpio::check_pwm_pin(pin); });
    const bool inverse = setting<bool>(config, "led", left ? "led_left_inverse_pwm" : "led_right_inverse_pwm");
    const int frequency = setting<int>(config, "led", "pwm_frequency");
    // Zero and negative frequencies are refused; the value is shared by both LEDs.
    if (frequency <= 0) throw ConfigError("led.pwm_frequency", fmt::format("must be positive, given {}", frequency));
    return {pin, inverse, frequency};
}

struct RoofSettings {
    PinSettings pin;
    std::chrono::seconds unplug_time;
};

RoofSettings roof_settings(const YAML::Node& config) {
    const auto pin = pin_settings(config, "remote_control", "pin_power", "pin_power_logic_one");
    // The unplug time is read as whole seconds and then checked by Roof's own rule, so the dry run
    // refuses what Roof refuses.
    const auto unplug = std::chrono::seconds(setting<int>(config, "remote_control", "restart_pwr_unplug_time_s"));
    check_setting("remote_control.restart_pwr_unplug_time_s", [&] { Roof::check_unplug_time(unplug); });
    return {pin, unplug};
}

struct ServerSettings {
    PinSettings state;
    PinSettings power;
    std::chrono::milliseconds press;
    std::chrono::seconds hard_off;
    std::string hostname;
};

// All pins, durations and the hostname are read before any check, so a missing key is reported
// ahead of an out-of-range value.
ServerSettings server_settings(const YAML::Node& config) {
    const auto state = pin_settings(config, "server", "pin_state", "pin_state_logic_one");
    const auto power = pin_settings(config, "server", "pin_power", "pin_power_logic_one");
    const auto press = std::chrono::milliseconds(setting<int>(config, "server", "press_btn_hold_time_ms"));
    const auto hard_off = std::chrono::seconds(setting<int>(config, "server", "reset_btn_hold_time_s"));
    auto hostname = setting<std::string>(config, "server", "hostname");
    // Each value is checked by Server's own rule, under the key it came from.
    check_setting("server.press_btn_hold_time_ms", [&] { Server::check_button_hold_time(press); });
    check_setting("server.reset_btn_hold_time_s", [&] { Server::check_hard_off_hold_time(hard_off); });
    check_setting("server.hostname", [&] { Server::check_hostname(hostname); });
    return {state, power, press, hard_off, std::move(hostname)};
}

struct RefresherSettings {
    uint8_t pin;
    bool activated;
    std::chrono::seconds hold_time;
    std::chrono::seconds do_not_refresh_time;
};

// The refresher's pin has no logic key: make_battery_refresher always builds it active high.
RefresherSettings refresher_settings(const YAML::Node& config) {
    const uint8_t pin = header_pin(config, "battery_refresher", "pin");
    const bool activated = setting<bool>(config, "battery_refresher", "activated");
    const auto hold_time = std::chrono::seconds(setting<int>(config, "battery_refresher", "hold_time_s"));
    const auto pause = std::chrono::seconds(setting<int>(config, "battery_refresher", "do_not_refresh_time_s"));
    // Hold and pause times are checked only when the refresher is activated, so a deactivated one
    // may carry any values.
    if (activated) {
        check_setting("battery_refresher.hold_time_s", [&] { BatteryRefresher::check_hold_time(hold_time); });
        check_setting("battery_refresher.do_not_refresh_time_s",
                      [&] { BatteryRefresher::check_do_not_refresh_time(pause); });
    }
    return {pin, activated, hold_time, pause};
}

}  // namespace

HardwareFactory::HardwareFactory(bool dry_run, Clock& clock, StopLatch& latch, ProcessRunnerBase& runner,
                                 std::shared_ptr<I2CAccessBase> i2c_access)
    : dry_run_(dry_run), clock_(clock), latch_(latch), runner_(runner), i2c_access_(std::move(i2c_access)) {}

// Throws the first configuration error before any device is built; the results are discarded.
void HardwareFactory::check_settings(const YAML::Node& config) const {
    // Both LEDs, left (0) then right (1).
    for (const int type : {0, 1}) led_settings(config, type);
    pin_settings(config, "beacon", "pin_power", "pin_logic_one");
    pin_settings(config, "camera", "pin_power", "pin_power_logic_one");
    // remote_control.pin_state is read for both the engine reader and the power holder.
    pin_settings(config, "remote_control", "pin_state", "pin_state_logic_one");
    roof_settings(config);
    server_settings(config);
    refresher_settings(config);
    // The lens driver checks its settings with the same parser its constructor uses.
    LensDrv::check_settings(config);
}

std::shared_ptr<gpio::GPIOBase> HardwareFactory::make_gpio() {
    if (dry_run_) return std::make_shared<gpio::MockGPIO>();
    // Null address and port let the pigpio client take them from PIGPIO_ADDR and PIGPIO_PORT, or
    // its own defaults; the GPIO constructor throws if the daemon cannot be reached.
    return std::make_shared<gpio::GPIO>(nullptr, nullptr);
}

std::shared_ptr<LedBase> HardwareFactory::make_led(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                   const YAML::Node& config, int type) {
    const auto settings = led_settings(config, type);
    // The mock LED is keyed only by its side; the pin, inversion and frequency are checked above
    // and then dropped.
    if (dry_run_) return std::make_shared<MockLed>(type);
    // Mode and frequency only: the light keeps the duty cycle the daemon holds.
    auto pwm = std::make_unique<gpio::PinPWM>(gpio, settings.pin, settings.inverse, settings.frequency, std::nullopt);
    return std::make_shared<Led>(std::move(pwm), type);
}

std::shared_ptr<BeaconBase> HardwareFactory::make_beacon(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                         const YAML::Node& config) {
    const auto pin = pin_settings(config, "beacon", "pin_power", "pin_logic_one");
    if (dry_run_) return std::make_shared<MockBeacon>();
    // The beacon starts LOW, the state off sets.
    return std::make_shared<Beacon>(writer(gpio, pin, PinState::LOW));
}

std::shared_ptr<CameraPowerBase> HardwareFactory::make_camera_power(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                                    const YAML::Node& config) {
    const auto pin = pin_settings(config, "camera", "pin_power", "pin_power_logic_one");
    if (dry_run_) return std::make_shared<MockCameraPower>(clock_, latch_.token());
    // The camera supply starts HIGH, the state on sets.
    return std::make_shared<CameraPower>(writer(gpio, pin, PinState::HIGH), clock_, latch_.token());
}

std::shared_ptr<EngineBase> HardwareFactory::make_engine(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                         const YAML::Node& config) {
    const auto pin = pin_settings(config, "remote_control", "pin_state", "pin_state_logic_one");
    if (dry_run_) return std::make_shared<MockEngine>();
    // The engine reads the remote control's state pin with its configured polarity.
    return std::make_shared<Engine>(reader(gpio, pin));
}

std::shared_ptr<gpio::PowerHolderBase> HardwareFactory::make_power_holder(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                                         const YAML::Node& config) {
    const auto pin = pin_settings(config, "remote_control", "pin_state", "pin_state_logic_one");
    if (dry_run_) return std::make_shared<gpio::MockPowerHolder>();
    // Uses the same remote_control.pin_state pin and polarity as make_engine, starting at HIGH.
    return std::make_shared<gpio::PowerHolder>(gpio, pin.pin, pin.active_low, PinState::HIGH);
}

std::shared_ptr<RoofBase> HardwareFactory::make_roof(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                     const YAML::Node& config,
                                                     const std::shared_ptr<gpio::PowerHolderBase>& power_holder) {
    const auto settings = roof_settings(config);
    // Both roofs get the power holder, clock and stop token; only the real one gets a pin writer.
    if (dry_run_) return std::make_shared<MockRoof>(settings.unplug_time, power_holder, clock_, latch_.token());
    return std::make_shared<Roof>(writer(gpio, settings.pin, PinState::HIGH), settings.unplug_time, power_holder,
                                  clock_, latch_.token());
}

std::shared_ptr<ServerBase> HardwareFactory::make_server(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                         const YAML::Node& config) {
    auto settings = server_settings(config);
    // The mock server keeps only the hostname; its pins and hold times have been checked above.
    if (dry_run_) return std::make_shared<MockServer>(std::move(settings.hostname), clock_, latch_.token());
    Server::ServerParams params{
        .state_pin = reader(gpio, settings.state),
        .power_pin = writer(gpio, settings.power, PinState::LOW),
        .button_hold_time = settings.press,
        .hard_off_hold_time = settings.hard_off,
        .hostname = std::move(settings.hostname),
    };
    // The process runner goes only to the real server.
    return std::make_shared<Server>(std::move(params), runner_, clock_, latch_.token());
}

std::shared_ptr<BatteryRefresherBase> HardwareFactory::make_battery_refresher(
    const std::shared_ptr<gpio::GPIOBase>& gpio, const YAML::Node& config) {
    const auto settings = refresher_settings(config);
    if (dry_run_) {
        return std::make_shared<MockBatteryRefresher>(settings.activated, settings.hold_time,
                                                      settings.do_not_refresh_time);
    }
    return std::make_shared<BatteryRefresher>(
        std::make_unique<gpio::PinWriter>(gpio, settings.pin, false, PinState::LOW), settings.activated,
        settings.hold_time, settings.do_not_refresh_time, clock_, latch_);
}

// The State is used only by the real driver, which loads and saves lens positions through it.
std::shared_ptr<LensDrvBase> HardwareFactory::make_lens_drv(const YAML::Node& config, std::shared_ptr<State> state) {
    if (dry_run_) {
        // The mock needs only the ranges, but a dry run refuses what the real driver refuses.
        LensDrv::check_settings(config);
        return std::make_shared<MockLensDrv>(config);
    }
    // The real driver gets the shared I2C access, clock and stop token.
    return std::make_shared<LensDrv>(config, std::move(state), i2c_access_, clock_, latch_.token());
}

std::shared_ptr<gpio::SPIReaderBase> HardwareFactory::make_spi_reader(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                                      const YAML::Node& config) {
    // Both kinds take the GPIO and the whole configuration; no settings are checked here.
    if (dry_run_) return std::make_shared<gpio::MockSPIReader>(gpio, config);
    return std::make_shared<gpio::SPIReader>(gpio, config);
}

std::shared_ptr<PowerOffCommand> HardwareFactory::make_power_off_command() {
    // The mock takes only the latch, while the real command also gets the runner and clock.
    if (dry_run_) return std::make_shared<MockPowerOffCommand>(latch_);
    return std::make_shared<ConcretePowerOffCommand>(runner_, clock_, latch_);
}

}  // namespace vantaro::control_unit
