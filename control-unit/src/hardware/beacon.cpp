/*
 * Switches a beacon through one pin writer: on sets the pin high and off sets it low, each logged
 * at debug level.
 */
#include "hardware/beacon.hpp"

#include <utility>

namespace vantaro::control_unit {

Beacon::Beacon(std::unique_ptr<gpio::PinWriter> pin) : logger_("Beacon"), pin_(std::move(pin)) {}

void Beacon::on() {
    logger_.debug("Turning beacon on");
    pin_->set_high();
}

void Beacon::off() {
    logger_.debug("Turning beacon off");
    pin_->set_low();
}

}  // namespace vantaro::control_unit
