#pragma once

#include <chrono>

#include "core/logger.hpp"
#include "hardware/battery_refresher_base.hpp"

namespace vantaro::control_unit {

// Dry-run refresher: logs its settings; no thread, no pin.
class MockBatteryRefresher : public BatteryRefresherBase {
public:
    MockBatteryRefresher(bool activated, std::chrono::seconds hold_time, std::chrono::seconds do_not_refresh_time);

private:
    Logger logger_;
    bool activated_;
    std::chrono::seconds hold_time_;
    std::chrono::seconds do_not_refresh_time_;
};

}  // namespace vantaro::control_unit
