#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "hardware/pins.hpp"
#include "hardware/power_holder.hpp"
#include "hardware/roof_base.hpp"

namespace vantaro::control_unit {

// The roof's power switch. A restart holds the unit's power and the GPIO lock for the unplug time.
// `stop` is the service's stop: once requested, a restart does not begin (ServiceStopping), and one
// in progress ends its wait at once, switches the roof on and releases the remote-control line.
class Roof final : public RoofBase {
public:
    // Throws when the unplug time is not positive.
    Roof(std::unique_ptr<gpio::PinWriter> pin, std::chrono::seconds restart_unplug_time,
         std::shared_ptr<gpio::PowerHolderBase> power_holder, Clock& clock, std::stop_token stop = {});

    void power_off() override;
    void power_on() override;
    void restart() override;

    // The constructor's refusal, for callers that check settings before building any pin.
    static void check_unplug_time(std::chrono::seconds restart_unplug_time);

private:
    Logger logger_;
    std::unique_ptr<gpio::PinWriter> pin_;
    std::chrono::seconds restart_unplug_time_;
    std::shared_ptr<gpio::PowerHolderBase> power_holder_;
    Clock& clock_;
    std::stop_token stop_;
};

}  // namespace vantaro::control_unit
