#include "app/hw_defaults.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "core/misc.hpp"
#include "core/setting.hpp"
#include "hardware/pca9555.hpp"
#include "hardware/pins.hpp"

namespace vantaro::control_unit {

namespace {
constexpr std::chrono::milliseconds kSettleTime{100};
}  // namespace

bool setHWDefaults(const YAML::Node& config, std::shared_ptr<gpio::GPIOBase> gpio,
                   std::shared_ptr<I2CAccessBase> access, Clock& clock) {
    const Logger logger("HWDefaults");
    logger.info("Resetting camera boards to its default state");

    // Every key is read before anything is touched, so a bad configuration leaves the hardware alone.
    const auto interface = setting<std::string>(config, "global", "interface");
    const auto fl = setting<int>(config, "camera", "FL");
    const auto fr = setting<int>(config, "camera", "FR");
    const auto fc = setting<int>(config, "camera", "FC");
    const auto rear_cameras_enabled = setting<bool>(config, "camera", "rear_cameras_enabled");
    int rl = 0;
    int rr = 0;
    if (rear_cameras_enabled) {
        rl = setting<int>(config, "camera", "RL");
        rr = setting<int>(config, "camera", "RR");
    }

    const auto reset_pca9555_to_defaults = [&](int address, const std::string& name) {
        PCA9555 pca(interface, address, access);
        if (!pca.open()) {
            logger.critical("Error during `{}` PCA9555 reset to defaults: cannot open communication", name);
            return false;
        }
        clock.sleep_for(kSettleTime);
        try {
            if (!pca.write_output_0(0x00)) throw std::runtime_error("cannot set output values to register 0");
            if (!pca.write_output_1(0x00)) throw std::runtime_error("cannot set output values to register 1");
            if (!pca.write_config_0(0xFF)) throw std::runtime_error("cannot set output mode to register 0");
            if (!pca.write_config_1(0xFF)) throw std::runtime_error("cannot set output mode to register 1");
        } catch (const std::exception& error) {
            logger.critical("Error during `{}` PCA9555 reset to defaults: {}", name, error.what());
            return false;  // the expander's destructor closes the device
        }
        if (!pca.close()) {
            logger.error("Error during `{}` PCA9555 reset to defaults: cannot close communication", name);
            return false;
        }
        return true;
    };

    const auto reset_battery_refresher_pin = [&] {
        const auto pin = setting<int>(config, "battery_refresher", "pin");
        // Checked before narrowing: a wrapped number would drive some other header pin.
        check_setting("battery_refresher.pin",
                      [&] { ENSURE(pin >= 1 && pin <= 40, "battery_refresher.pin is {}", pin); });
        gpio::PinWriter writer(gpio, static_cast<std::uint8_t>(pin), false, gpio::PinState::LOW);
        writer.set_low();
    };
    reset_battery_refresher_pin();

    bool result = true;
    result = reset_pca9555_to_defaults(fl, "FL") && result;
    result = reset_pca9555_to_defaults(fr, "FR") && result;
    result = reset_pca9555_to_defaults(fc, "FC") && result;
    if (rear_cameras_enabled) {
        result = reset_pca9555_to_defaults(rl, "RL") && result;
        result = reset_pca9555_to_defaults(rr, "RR") && result;
    }
    return result;
}

int run_hw_defaults(const YAML::Node& config, bool dry_run, const Logger& main_logger,
                    std::shared_ptr<gpio::GPIOBase> gpio, std::shared_ptr<I2CAccessBase> access, Clock& clock) {
    ENSURE(!dry_run);
    const bool result = setHWDefaults(config, std::move(gpio), std::move(access), clock);
    if (!result) {
        main_logger.critical("setHWDefaults returned {}", result);
        return -1;
    }
    return 0;
}

}  // namespace vantaro::control_unit
