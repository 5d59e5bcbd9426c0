#pragma once

#include <memory>

#include <yaml-cpp/yaml.h>

#include "core/clock.hpp"
#include "core/process_runner.hpp"
#include "core/state.hpp"
#include "core/stop_latch.hpp"
#include "hardware/battery_refresher_base.hpp"
#include "hardware/beacon_base.hpp"
#include "hardware/camera_power_base.hpp"
#include "hardware/engine_base.hpp"
#include "hardware/gpio.hpp"
#include "hardware/i2c.hpp"
#include "hardware/led_base.hpp"
#include "hardware/lens_drv_base.hpp"
#include "hardware/power_holder.hpp"
#include "hardware/power_off_command.hpp"
#include "hardware/roof_base.hpp"
#include "hardware/server_base.hpp"
#include "hardware/spi_reader.hpp"

namespace vantaro::control_unit {

// Builds every device, real or mock by the dry-run flag, from its configuration section. A device's
// keys are all read and checked (header pins 1 to 40, hardware PWM for the lights, positive frequency and
// times, a usable host name) before any of its pins is built, so a refused configuration drives nothing.
// The checks are the same in both modes: a dry run refuses what a real run refuses, with the same text
// (a ConfigError naming the key). In dry run no pin is built and no daemon is contacted. The clock, latch
// and runner are the caller's and must outlive every device made here; the camera boards are reached
// through `i2c_access`.
// The latch's stop ends the waits of a begun sequence (which then restores what it changed) and keeps
// the device actions that have not begun from beginning.
class HardwareFactory {
public:
    HardwareFactory(bool dry_run, Clock& clock, StopLatch& latch, ProcessRunnerBase& runner,
                    std::shared_ptr<I2CAccessBase> i2c_access = system_i2c_access());

    // Reads and checks the settings of every device made below, in either mode, building nothing, so
    // that start-up can refuse a configuration before the first device exists.
    void check_settings(const YAML::Node& config) const;

    // Real mode: the daemon named by PIGPIO_ADDR and PIGPIO_PORT, else the client library's default.
    std::shared_ptr<gpio::GPIOBase> make_gpio();
    // type: 0 the left light (FL), 1 the right light (FR).
    std::shared_ptr<LedBase> make_led(const std::shared_ptr<gpio::GPIOBase>& gpio, const YAML::Node& config,
                                      int type);
    std::shared_ptr<BeaconBase> make_beacon(const std::shared_ptr<gpio::GPIOBase>& gpio, const YAML::Node& config);
    // The cameras are switched on.
    std::shared_ptr<CameraPowerBase> make_camera_power(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                       const YAML::Node& config);
    std::shared_ptr<EngineBase> make_engine(const std::shared_ptr<gpio::GPIOBase>& gpio, const YAML::Node& config);
    // On the engine sense's line, which must already be an input.
    std::shared_ptr<gpio::PowerHolderBase> make_power_holder(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                            const YAML::Node& config);
    // The roof is powered.
    std::shared_ptr<RoofBase> make_roof(const std::shared_ptr<gpio::GPIOBase>& gpio, const YAML::Node& config,
                                        const std::shared_ptr<gpio::PowerHolderBase>& power_holder);
    // The button is released.
    std::shared_ptr<ServerBase> make_server(const std::shared_ptr<gpio::GPIOBase>& gpio, const YAML::Node& config);
    std::shared_ptr<BatteryRefresherBase> make_battery_refresher(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                                 const YAML::Node& config);
    std::shared_ptr<LensDrvBase> make_lens_drv(const YAML::Node& config, std::shared_ptr<State> state);
    std::shared_ptr<gpio::SPIReaderBase> make_spi_reader(const std::shared_ptr<gpio::GPIOBase>& gpio,
                                                         const YAML::Node& config);
    std::shared_ptr<PowerOffCommand> make_power_off_command();

private:
    const bool dry_run_;
    Clock& clock_;
    StopLatch& latch_;
    ProcessRunnerBase& runner_;
    const std::shared_ptr<I2CAccessBase> i2c_access_;
};

}  // namespace vantaro::control_unit
