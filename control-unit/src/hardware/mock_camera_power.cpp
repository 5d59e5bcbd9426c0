#include "hardware/mock_camera_power.hpp"

namespace vantaro::control_unit {

MockCameraPower::MockCameraPower(Clock& clock) : CameraPowerBase(clock), logger_("MockCameraPower") {
    logger_.info("MockCameraPower initialized");
}

void MockCameraPower::on() {
    std::lock_guard lock(switch_mutex_);
    logger_.debug("MOCK: CameraPower::on()");
    on_ = true;
}

void MockCameraPower::off() {
    std::lock_guard lock(switch_mutex_);
    logger_.debug("MOCK: CameraPower::off()");
    on_ = false;
}

bool MockCameraPower::is_on() {
    const bool on = on_;
    logger_.debug("MOCK: CameraPower::is_on() -> {}", on);
    return on;
}

}  // namespace vantaro::control_unit
