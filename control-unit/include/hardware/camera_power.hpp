#pragma once

#include <memory>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "hardware/camera_power_base.hpp"
#include "hardware/pins.hpp"

namespace vantaro::control_unit {

// The camera power switch on one output pin. on and off take switch_mutex_ before the pin's GPIO lock,
// so they wait for a restart in progress.
class CameraPower : public CameraPowerBase {
public:
    explicit CameraPower(std::unique_ptr<gpio::PinWriter> pin, Clock& clock = steady_clock(),
                         std::stop_token stop = {});

    void on() override;
    void off() override;
    // The level the pin carries now, read back through the daemon.
    bool is_on() override;

private:
    Logger logger_;
    std::unique_ptr<gpio::PinWriter> pin_;
};

}  // namespace vantaro::control_unit
