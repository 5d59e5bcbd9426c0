#include "hardware/hardware_factory.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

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

// A header pin, checked as the integer read: narrowing first would turn 263 and -249 into pin 7.
uint8_t header_pin(const YAML::Node& config, const char* section, const char* key) {
    const int pin = config[section][key].as<int>();
    if (pin < kFirstHeaderPin || pin > kLastHeaderPin) {
        throw std::runtime_error(fmt::format("{}.{} must be a header pin from {} to {}, given {}", section, key,
                                             kFirstHeaderPin, kLastHeaderPin, pin));
    }
    return static_cast<uint8_t>(pin);
}

// A `_logic_one` key of 0 makes the pin active low.
bool active_low(const YAML::Node& config, const char* section, const char* key) {
    return config[section][key].as<int>() == 0;
}

struct PinSettings {
    uint8_t pin;
    bool active_low;
};

PinSettings pin_settings(const YAML::Node& config, const char* section, const char* pin_key, const char* logic_key) {
    const uint8_t pin = header_pin(config, section, pin_key);
    return {pin, active_low(config, section, logic_key)};
}

std::unique_ptr<gpio::PinWriter> writer(const std::shared_ptr<gpio::GPIOBase>& gpio, PinSettings settings,
                                        PinState initial) {
    return std::make_unique<gpio::PinWriter>(gpio, settings.pin, settings.active_low, initial);
}

std::unique_ptr<gpio::PinReader> reader(const std::shared_ptr<gpio::GPIOBase>& gpio, PinSettings settings) {
    return std::make_unique<gpio::PinReader>(gpio, settings.pin, settings.active_low);
}

std::chrono::seconds unplug_time(const YAML::Node& config) {
    return std::chrono::seconds(config["remote_control"]["restart_pwr_unplug_time_s"].as<int>());
}

struct RefresherSettings {
    bool activated;
    std::chrono::seconds hold_time;
    std::chrono::seconds do_not_refresh_time;
};

RefresherSettings refresher_settings(const YAML::Node& config) {
    const auto section = config["battery_refresher"];
    const bool activated = section["activated"].as<bool>();
    const auto hold_time = std::chrono::seconds(section["hold_time_s"].as<int>());
    return {activated, hold_time, std::chrono::seconds(section["do_not_refresh_time_s"].as<int>())};
}

}  // namespace

HardwareFactory::HardwareFactory(bool dry_run, Clock& clock, StopLatch& latch, ProcessRunnerBase& runner)
    : dry_run_(dry_run), clock_(clock), latch_(latch), runner_(runner) {}

std::shared_ptr<gpio::GPIOBase> HardwareFactory::make_gpio() {
    if (dry_run_) return std::make_shared<gpio::MockGPIO>();
    return std::make_shared<gpio::GPIO>(nullptr, nullptr);
}

std::shared_ptr<LedBase> HardwareFactory::make_led(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                   const YAML::Node& config, int type) {
    if (dry_run_) return std::make_shared<MockLed>(type);
    const bool left = type == 0;
    const uint8_t pin = header_pin(config, "led", left ? "pin_power_left" : "pin_power_right");
    const bool inverse = config["led"][left ? "led_left_inverse_pwm" : "led_right_inverse_pwm"].as<bool>();
    const int frequency = config["led"]["pwm_frequency"].as<int>();
    if (frequency <= 0) throw std::runtime_error(fmt::format("led.pwm_frequency must be positive, given {}", frequency));
    // Mode and frequency only: the light keeps the duty cycle the daemon holds.
    auto pwm = std::make_unique<gpio::PinPWM>(gpio, pin, inverse, frequency, std::nullopt);
    return std::make_shared<Led>(std::move(pwm), type);
}

std::shared_ptr<BeaconBase> HardwareFactory::make_beacon(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                         const YAML::Node& config) {
    if (dry_run_) return std::make_shared<MockBeacon>();
    const auto pin = pin_settings(config, "beacon", "pin_power", "pin_logic_one");
    return std::make_shared<Beacon>(writer(gpio, pin, PinState::LOW));
}

std::shared_ptr<CameraPowerBase> HardwareFactory::make_camera_power(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                                    const YAML::Node& config) {
    if (dry_run_) return std::make_shared<MockCameraPower>(clock_, latch_.token());
    const auto pin = pin_settings(config, "camera", "pin_power", "pin_power_logic_one");
    return std::make_shared<CameraPower>(writer(gpio, pin, PinState::HIGH), clock_, latch_.token());
}

std::shared_ptr<EngineBase> HardwareFactory::make_engine(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                         const YAML::Node& config) {
    if (dry_run_) return std::make_shared<MockEngine>();
    const auto pin = pin_settings(config, "remote_control", "pin_state", "pin_state_logic_one");
    return std::make_shared<Engine>(reader(gpio, pin));
}

std::shared_ptr<gpio::PowerHolderBase> HardwareFactory::make_power_holder(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                                         const YAML::Node& config) {
    if (dry_run_) return std::make_shared<gpio::MockPowerHolder>();
    const auto pin = pin_settings(config, "remote_control", "pin_state", "pin_state_logic_one");
    return std::make_shared<gpio::PowerHolder>(gpio, pin.pin, pin.active_low, PinState::HIGH);
}

std::shared_ptr<RoofBase> HardwareFactory::make_roof(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                     const YAML::Node& config,
                                                     const std::shared_ptr<gpio::PowerHolderBase>& power_holder) {
    if (dry_run_) return std::make_shared<MockRoof>(unplug_time(config), power_holder, clock_, latch_.token());
    const auto pin = pin_settings(config, "remote_control", "pin_power", "pin_power_logic_one");
    const auto unplug = unplug_time(config);
    Roof::check_unplug_time(unplug);
    return std::make_shared<Roof>(writer(gpio, pin, PinState::HIGH), unplug, power_holder, clock_, latch_.token());
}

std::shared_ptr<ServerBase> HardwareFactory::make_server(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                         const YAML::Node& config) {
    if (dry_run_) {
        return std::make_shared<MockServer>(config["server"]["hostname"].as<std::string>(), clock_, latch_.token());
    }
    const auto state = pin_settings(config, "server", "pin_state", "pin_state_logic_one");
    const auto power = pin_settings(config, "server", "pin_power", "pin_power_logic_one");
    const auto press = std::chrono::milliseconds(config["server"]["press_btn_hold_time_ms"].as<int>());
    const auto hard_off = std::chrono::seconds(config["server"]["reset_btn_hold_time_s"].as<int>());
    auto hostname = config["server"]["hostname"].as<std::string>();
    Server::check_settings(press, hard_off, hostname);
    Server::ServerParams params{
        .state_pin = reader(gpio, state),
        .power_pin = writer(gpio, power, PinState::LOW),
        .button_hold_time = press,
        .hard_off_hold_time = hard_off,
        .hostname = std::move(hostname),
    };
    return std::make_shared<Server>(std::move(params), runner_, clock_, latch_.token());
}

std::shared_ptr<BatteryRefresherBase> HardwareFactory::make_battery_refresher(
    const std::shared_ptr<gpio::GPIOBase>& gpio, const YAML::Node& config) {
    if (dry_run_) {
        const auto settings = refresher_settings(config);
        return std::make_shared<MockBatteryRefresher>(settings.activated, settings.hold_time,
                                                      settings.do_not_refresh_time);
    }
    const uint8_t pin = header_pin(config, "battery_refresher", "pin");
    const auto settings = refresher_settings(config);
    BatteryRefresher::check_settings(settings.activated, settings.hold_time, settings.do_not_refresh_time);
    return std::make_shared<BatteryRefresher>(std::make_unique<gpio::PinWriter>(gpio, pin, false, PinState::LOW),
                                              settings.activated, settings.hold_time, settings.do_not_refresh_time,
                                              clock_, latch_);
}

std::shared_ptr<LensDrvBase> HardwareFactory::make_lens_drv(const YAML::Node& config, std::shared_ptr<State> state) {
    if (dry_run_) return std::make_shared<MockLensDrv>(config);
    return std::make_shared<LensDrv>(config, std::move(state));
}

std::shared_ptr<gpio::SPIReaderBase> HardwareFactory::make_spi_reader(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                                      const YAML::Node& config) {
    if (dry_run_) return std::make_shared<gpio::MockSPIReader>(gpio, config);
    return std::make_shared<gpio::SPIReader>(gpio, config);
}

std::shared_ptr<PowerOffCommand> HardwareFactory::make_power_off_command() {
    if (dry_run_) return std::make_shared<MockPowerOffCommand>(latch_);
    return std::make_shared<ConcretePowerOffCommand>(runner_, clock_, latch_);
}

}  // namespace vantaro::control_unit
