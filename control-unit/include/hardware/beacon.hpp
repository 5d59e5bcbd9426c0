#pragma once

#include <memory>

#include "core/logger.hpp"
#include "hardware/beacon_base.hpp"
#include "hardware/pins.hpp"

namespace vantaro::control_unit {

// The beacon lamp on one output pin; logical levels only, nothing remembered between calls.
class Beacon : public BeaconBase {
public:
    explicit Beacon(std::unique_ptr<gpio::PinWriter> pin);

    void on() override;
    void off() override;

private:
    Logger logger_;
    std::unique_ptr<gpio::PinWriter> pin_;
};

}  // namespace vantaro::control_unit
