/*
 * Resets the camera boards' PCA9555 expanders and the battery refresher pin to a fixed default
 * state for the hardware-defaults mode. setHWDefaults reads every board address first, then drives
 * the refresher pin low. It then resets each expander in turn: FL, FR and FC, and RL and RR when
 * the rear cameras are enabled. Each reset runs its own open, settle, write and close sequence.
 * The stop token is checked before the pin and before each board; a stop skips what remains and
 * makes the result false. run_hw_defaults turns the outcome into status 0 or -1.
 */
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
// Wait between opening an expander and its first write.
constexpr std::chrono::milliseconds kSettleTime{100};
}  // namespace

bool setHWDefaults(const YAML::Node& config, std::shared_ptr<gpio::GPIOBase> gpio,
                   std::shared_ptr<I2CAccessBase> access, Clock& clock, std::stop_token stop) {
    const Logger logger("HWDefaults");
    logger.info("Resetting camera boards to its default state");

    // Every key is read before anything is touched, so a bad configuration leaves the hardware alone.
    const auto interface = setting<std::string>(config, "global", "interface");
    const auto fl = setting<int>(config, "camera", "FL");
    const auto fr = setting<int>(config, "camera", "FR");
    const auto fc = setting<int>(config, "camera", "FC");
    const auto rear_cameras_enabled = setting<bool>(config, "camera", "rear_cameras_enabled");
    // Left at zero and never used when the rear cameras are disabled, so the RL and RR keys need
    // not exist then.
    int rl = 0;
    int rr = 0;
    if (rear_cameras_enabled) {
        rl = setting<int>(config, "camera", "RL");
        rr = setting<int>(config, "camera", "RR");
    }

    // Reports failure as false instead of throwing, so one failing board does not keep the others
    // from their reset.
    const auto reset_pca9555_to_defaults = [&](int address, const std::string& name) {
        if (stop.stop_requested()) {
            logger.warning("Stopped: `{}` PCA9555 not reset to defaults", name);
            return false;
        }
        PCA9555 pca(interface, address, access);
        if (!pca.open()) {
            logger.critical("Error during `{}` PCA9555 reset to defaults: cannot open communication", name);
            return false;
        }
        // A stop ends the wait; the board's reset still completes, it takes a few transfers.
        clock.sleep_for(kSettleTime, stop);
        try {
            // Both output registers are cleared before both configuration registers are set to all
            // ones; the first failed write throws to the handler below and skips the remaining
            // writes.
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

    // The pin setting is read only here, after the stop check, and check_setting refuses a value
    // outside 1..40 before any writer is made.
    const auto reset_battery_refresher_pin = [&] {
        const auto pin = setting<int>(config, "battery_refresher", "pin");
        // Checked before narrowing: a wrapped number would drive some other header pin.
        check_setting("battery_refresher.pin",
                      [&] { ENSURE(pin >= 1 && pin <= 40, "battery_refresher.pin is {}", pin); });
        gpio::PinWriter writer(gpio, static_cast<std::uint8_t>(pin), false, gpio::PinState::LOW);
        writer.set_low();
    };
    if (stop.stop_requested()) {
        logger.warning("Stopped: the battery refresher pin not reset to defaults");
    } else {
        reset_battery_refresher_pin();
    }

    // Starts false when a stop came before the boards, so the mode fails even though no board is
    // reached.
    bool result = !stop.stop_requested();
    // The call stands before `&& result` so it still runs after an earlier failure: FL failing
    // makes result false, yet FR and FC are still reset.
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
                    std::shared_ptr<gpio::GPIOBase> gpio, std::shared_ptr<I2CAccessBase> access, Clock& clock,
                    std::stop_token stop) {
    // The mode drives real hardware only; ENSURE rejects a dry run.
    ENSURE(!dry_run);
    // A signal after the last board still fails the mode: it was asked to end before it was done.
    const bool result =
        setHWDefaults(config, std::move(gpio), std::move(access), clock, stop) && !stop.stop_requested();
    if (!result) {
        main_logger.critical("setHWDefaults returned {}", result);
        return -1;
    }
    return 0;
}

}  // namespace vantaro::control_unit
