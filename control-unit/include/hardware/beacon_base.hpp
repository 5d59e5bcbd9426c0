/*
 * Interface for the beacon lamp, which is switched on or off.
 */
#pragma once

namespace vantaro::control_unit {

class BeaconBase {
public:
    virtual void on() = 0;
    virtual void off() = 0;
    virtual ~BeaconBase() = default;
};

}  // namespace vantaro::control_unit
