#pragma once

namespace vantaro::control_unit {

// The roof's power domain, which feeds the unit too. Objects are made with std::make_shared of their
// concrete class and destroyed as that class; there is no virtual destructor here.
class RoofBase {
public:
    virtual void power_off() = 0;
    virtual void power_on() = 0;
    // Cuts the roof's power for the unplug time while the unit holds its own power.
    virtual void restart() = 0;
};

}  // namespace vantaro::control_unit
