#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "hardware/gpio.hpp"
#include "hardware/pins.hpp"

namespace vantaro::control_unit::gpio {

// Keeps the unit powered through the remote-control line while the roof, which feeds the unit, is off.
class PowerHolderBase {
public:
    virtual ~PowerHolderBase() = default;
    // Drives the line as an output at the hold level.
    virtual void hold() = 0;
    // Returns the line to input.
    virtual void release() = 0;
    // The lock that serialises the line's hardware, already locked.
    virtual std::unique_lock<std::recursive_mutex> lock_gpio() = 0;
};

class PowerHolder : public BasePin, public PowerHolderBase {
public:
    // Requires the line to be an input; sets no mode and writes nothing.
    PowerHolder(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low, PinState hold_value);
    ~PowerHolder() override = default;

    void hold() override;
    void release() override;
    std::unique_lock<std::recursive_mutex> lock_gpio() override;

private:
    PinState hold_value_;
};

// Holds the GPIO lock and the power for its whole life: no other thread touches the
// hardware until the line is an input again.
class PowerHoldGuard {
public:
    explicit PowerHoldGuard(std::shared_ptr<PowerHolderBase>&& holder);
    // Never throws: a failed release is logged.
    ~PowerHoldGuard();
    PowerHoldGuard(const PowerHoldGuard&) = delete;
    PowerHoldGuard& operator=(const PowerHoldGuard&) = delete;

private:
    std::shared_ptr<PowerHolderBase> holder_;
    std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace vantaro::control_unit::gpio
