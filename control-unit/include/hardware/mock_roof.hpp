#pragma once

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "hardware/power_holder.hpp"
#include "hardware/roof_base.hpp"

namespace vantaro::control_unit {

// Dry-run roof: logs; a restart takes 100 ms whatever the unplug time, holds nothing and locks nothing.
class MockRoof final : public RoofBase {
public:
    MockRoof(std::chrono::seconds restart_unplug_time, std::shared_ptr<gpio::PowerHolderBase> power_holder,
             Clock& clock);

    void power_off() override;
    void power_on() override;
    void restart() override;

private:
    Logger logger_;
    std::chrono::seconds restart_unplug_time_;
    std::shared_ptr<gpio::PowerHolderBase> power_holder_;
    Clock& clock_;
};

}  // namespace vantaro::control_unit
