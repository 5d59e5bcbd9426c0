#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/stop_latch.hpp"
#include "core/worker.hpp"
#include "hardware/battery_refresher_base.hpp"
#include "hardware/pins.hpp"

namespace vantaro::control_unit {

// When activated, drives its pin HIGH for the hold time and LOW for the do-not-refresh time, over and
// over, on a worker of its own that start_refresh starts. A stop (destruction or the service's) ends
// either pause at once; the pin is driven LOW before the worker ends. A pin error ends the service
// through the worker.
class BatteryRefresher : public BatteryRefresherBase {
public:
    // Throws, when activated, if either time is not positive (the cycle would spin). Drives nothing.
    BatteryRefresher(std::unique_ptr<gpio::PinWriter> pin, bool activated, std::chrono::seconds hold_time,
                     std::chrono::seconds do_not_refresh_time, Clock& clock, StopLatch& latch);
    ~BatteryRefresher() override = default;

    // Throws std::logic_error when called twice.
    void start_refresh() override;

    // The constructor's refusal, for callers that check settings before building any pin; the two times
    // also one by one (they are checked only when the refresher is activated).
    static void check_settings(bool activated, std::chrono::seconds hold_time,
                               std::chrono::seconds do_not_refresh_time);
    static void check_hold_time(std::chrono::seconds hold_time);
    static void check_do_not_refresh_time(std::chrono::seconds do_not_refresh_time);

private:
    void refresh(Worker& worker);

    Logger logger_;
    std::unique_ptr<gpio::PinWriter> pin_;
    bool activated_;
    std::chrono::seconds hold_time_;
    std::chrono::seconds do_not_refresh_time_;
    Clock& clock_;
    StopLatch& latch_;
    bool started_ = false;
    std::optional<Worker> worker_;  // last: stopped and joined before the pin goes; empty unless activated
};

}  // namespace vantaro::control_unit
