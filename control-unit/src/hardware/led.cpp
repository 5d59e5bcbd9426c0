/*
 * Sets and reads an LED's intensity as the 8-bit duty cycle of one PWM pin, logging each change at
 * debug level.
 */
#include "hardware/led.hpp"

#include <utility>

namespace vantaro::control_unit {

Led::Led(std::unique_ptr<gpio::PinPWM> pin, int type) : logger_("Led"), pin_(std::move(pin)), type_(type) {}

void Led::set_intensity(uint8_t intensity) {
    logger_.debug("Setting intensity to {}", int{intensity});
    pin_->set_duty_cycle(intensity);
}

uint8_t Led::get_intensity() { return pin_->get_duty_cycle(); }

}  // namespace vantaro::control_unit
