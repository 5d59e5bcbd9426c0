#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "hardware/power_holder.hpp"
#include "hardware/roof_base.hpp"

namespace vantaro::control_unit {

// Dry-run roof: logs; a restart takes 100 ms whatever the unplug time, holds nothing and locks nothing.
class MockRoof final : public RoofBase {
public:
    MockRoof(std::chrono::seconds restart_unplug_time, std::shared_ptr<gpio::PowerHolderBase> power_holder,
             Clock& clock, std::stop_token stop = {});

    void power_off() override;
    void power_on() override;
    void restart() override;

private:
    Logger logger_;
    std::chrono::seconds restart_unplug_time_;
    std::shared_ptr<gpio::PowerHolderBase> power_holder_;
    Clock& clock_;
    std::stop_token stop_;  // the service's stop ends the restart's wait
};

}  // namespace vantaro::control_unit
