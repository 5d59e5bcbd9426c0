#pragma once

#include <cstdint>
#include <memory>

#include "core/logger.hpp"
#include "hardware/led_base.hpp"
#include "hardware/pins.hpp"

namespace vantaro::control_unit {

// An IR light on one PWM pin; the daemon's duty cycle is the intensity, so nothing is cached here.
// Inversion of an active-low output is the pin's business.
class Led : public LedBase {
public:
    // Touches no hardware: the pin set its mode and frequency when it was built.
    Led(std::unique_ptr<gpio::PinPWM> pin, int type);

    void set_intensity(uint8_t intensity) override;
    uint8_t get_intensity() override;

private:
    Logger logger_;
    std::unique_ptr<gpio::PinPWM> pin_;
    int type_;  // the IrLightPosition value the factory passed
};

}  // namespace vantaro::control_unit
