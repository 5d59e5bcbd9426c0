/*
 * Holds the stop check and the power cycle shared by camera power devices: restart switches off,
 * waits two seconds on the clock, then switches on.
 */
#include "hardware/camera_power_base.hpp"

#include "core/logger.hpp"
#include "core/stop_latch.hpp"

namespace vantaro::control_unit {

void CameraPowerBase::check_not_stopping() const {
    if (!restarting_ && stop_.stop_requested()) throw ServiceStopping();
}

void CameraPowerBase::restart() {
    std::lock_guard lock(switch_mutex_);
    check_not_stopping();
    restarting_ = true;
    // Done clears restarting_ on every way out, including an exception from off or on.
    struct Done {
        bool& restarting;
        ~Done() { restarting = false; }
    } done{restarting_};
    off();
    // A stop cuts the wait short, but on still runs, because restarting_ lets it pass the stop
    // check.
    if (!clock_.sleep_for(std::chrono::seconds(2), stop_)) {
        Logger("CameraPower").warning("Camera restart cut short by the stop: powering the cameras on");
    }
    on();
}

}  // namespace vantaro::control_unit
