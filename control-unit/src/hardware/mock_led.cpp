/*
 * Mock LED that keeps the last intensity set and returns it on request; the type is only logged at
 * construction.
 */
#include "hardware/mock_led.hpp"

namespace vantaro::control_unit {

MockLed::MockLed(int type) : logger_("MockLed"), type_(type) { logger_.info("MockLed initialized for type {}", type_); }

void MockLed::set_intensity(uint8_t intensity) {
    logger_.debug("MOCK: Led::set_intensity({})", int{intensity});
    intensity_ = intensity;
}

uint8_t MockLed::get_intensity() {
    const uint8_t intensity = intensity_;
    logger_.debug("MOCK: Led::get_intensity() -> {}", int{intensity});
    return intensity;
}

}  // namespace vantaro::control_unit
