/*
 * Mock roof controller in which power_on and power_off only log. restart logs and then pauses 100
 * ms through the injected clock with stop_, so the length of the pause depends on that clock. The
 * unplug time is kept and logged at construction.
 */
#include "hardware/mock_roof.hpp"

#include <utility>

namespace vantaro::control_unit {

MockRoof::MockRoof(std::chrono::seconds restart_unplug_time, std::shared_ptr<gpio::PowerHolderBase> power_holder,
                   Clock& clock, std::stop_token stop)
    : logger_("MockRoof"),
      restart_unplug_time_(restart_unplug_time),
      power_holder_(std::move(power_holder)),
      clock_(clock),
      stop_(std::move(stop)) {
    logger_.info("MockRoof initialized with restart_unplug_time: {}s", restart_unplug_time_.count());
}

void MockRoof::power_off() { logger_.debug("MOCK: Roof::power_off()"); }

void MockRoof::power_on() { logger_.debug("MOCK: Roof::power_on()"); }

void MockRoof::restart() {
    logger_.debug("MOCK: Roof::restart()");
    clock_.sleep_for(std::chrono::milliseconds(100), stop_);
}

}  // namespace vantaro::control_unit
