#pragma once

#include <memory>
#include <stop_token>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "hardware/gpio.hpp"
#include "hardware/i2c.hpp"

namespace YAML {
class Node;
}

namespace vantaro::control_unit {

// Drives the battery-refresher output low and resets the expander of every configured camera board
// (outputs low, all pins inputs). True when every board was reset; each board is tried even after
// another failed. A missing key or a pin error throws before any board is touched. Once `stop` is
// requested (a signal) no further board is begun and the result is false.
bool setHWDefaults(const YAML::Node& config, std::shared_ptr<gpio::GPIOBase> gpio,
                   std::shared_ptr<I2CAccessBase> access = system_i2c_access(), Clock& clock = steady_clock(),
                   std::stop_token stop = {});

// The hardware-defaults mode: 0 when every board was reset, -1 otherwise (also when `stop` cut it
// short). Refused in dry-run mode (ensure_error) before anything is touched.
int run_hw_defaults(const YAML::Node& config, bool dry_run, const Logger& main_logger,
                    std::shared_ptr<gpio::GPIOBase> gpio, std::shared_ptr<I2CAccessBase> access = system_i2c_access(),
                    Clock& clock = steady_clock(), std::stop_token stop = {});

}  // namespace vantaro::control_unit
