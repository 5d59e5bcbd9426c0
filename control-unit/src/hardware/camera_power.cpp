/*
 * Switches the cameras' supply through one pin writer. on and off serialize on the switch mutex
 * and throw ServiceStopping once a stop is requested, unless a restart is under way. is_on reads
 * the pin back.
 */
#include "hardware/camera_power.hpp"

#include <utility>

namespace vantaro::control_unit {

CameraPower::CameraPower(std::unique_ptr<gpio::PinWriter> pin, Clock& clock, std::stop_token stop)
    : CameraPowerBase(clock, std::move(stop)), logger_("CameraPower"), pin_(std::move(pin)) {}

void CameraPower::on() {
    std::lock_guard lock(switch_mutex_);
    check_not_stopping();
    logger_.info("Powering on cameras");
    pin_->set_high();
}

void CameraPower::off() {
    std::lock_guard lock(switch_mutex_);
    check_not_stopping();
    logger_.info("Powering off cameras");
    pin_->set_low();
}

bool CameraPower::is_on() { return pin_->read() == gpio::PinState::HIGH; }

}  // namespace vantaro::control_unit
