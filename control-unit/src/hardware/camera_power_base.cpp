#include "hardware/camera_power_base.hpp"

namespace vantaro::control_unit {

void CameraPowerBase::restart() {
    std::lock_guard lock(switch_mutex_);
    off();
    clock_.sleep_for(std::chrono::seconds(2));
    on();
}

}  // namespace vantaro::control_unit
