#pragma once

#include <cstdint>

namespace vantaro::control_unit {

// An IR light; the intensity is its PWM duty cycle, 0 (off) to 255.
class LedBase {
public:
    virtual void set_intensity(uint8_t intensity) = 0;
    virtual uint8_t get_intensity() = 0;
    virtual ~LedBase() = default;
};

}  // namespace vantaro::control_unit
