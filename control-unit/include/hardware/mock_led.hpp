#pragma once

#include <atomic>
#include <cstdint>

#include "core/logger.hpp"
#include "hardware/led_base.hpp"

namespace vantaro::control_unit {

// Dry-run IR light: the intensity lives in memory, 0 after construction.
class MockLed : public LedBase {
public:
    explicit MockLed(int type);

    void set_intensity(uint8_t intensity) override;
    uint8_t get_intensity() override;

private:
    Logger logger_;
    int type_;
    std::atomic<uint8_t> intensity_{0};  // API threads set and read it concurrently
};

}  // namespace vantaro::control_unit
