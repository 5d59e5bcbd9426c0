/*
 * Mock battery refresher that only stores its activation flag and its two durations and logs them
 * when built; nothing in this file reads those values back.
 */
#include "hardware/mock_battery_refresher.hpp"

namespace vantaro::control_unit {

MockBatteryRefresher::MockBatteryRefresher(bool activated, std::chrono::seconds hold_time,
                                           std::chrono::seconds do_not_refresh_time)
    : logger_("MockBatteryRefresher"),
      activated_(activated),
      hold_time_(hold_time),
      do_not_refresh_time_(do_not_refresh_time) {
    logger_.info("MockBatteryRefresher initialized - activated: {}, hold_time: {}s, do_not_refresh_time: {}s",
                 activated_, hold_time_.count(), do_not_refresh_time_.count());
}

}  // namespace vantaro::control_unit
