/*
 * Mock camera power switch that keeps its state in on_ and drives no hardware. on and off take
 * switch_mutex_ and call check_not_stopping from CameraPowerBase before changing on_. is_on reads
 * the flag without taking that mutex.
 */
#include "hardware/mock_camera_power.hpp"

namespace vantaro::control_unit {

MockCameraPower::MockCameraPower(Clock& clock, std::stop_token stop)
    : CameraPowerBase(clock, std::move(stop)), logger_("MockCameraPower") {
    logger_.info("MockCameraPower initialized");
}

void MockCameraPower::on() {
    std::lock_guard lock(switch_mutex_);
    check_not_stopping();
    logger_.debug("MOCK: CameraPower::on()");
    on_ = true;
}

void MockCameraPower::off() {
    std::lock_guard lock(switch_mutex_);
    check_not_stopping();
    logger_.debug("MOCK: CameraPower::off()");
    on_ = false;
}

bool MockCameraPower::is_on() {
    const bool on = on_;
    logger_.debug("MOCK: CameraPower::is_on() -> {}", on);
    return on;
}

}  // namespace vantaro::control_unit
