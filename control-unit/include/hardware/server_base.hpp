#pragma once

namespace vantaro::control_unit {

// The server computer beside the unit. Made with std::make_shared of the concrete class; no virtual
// destructor here.
class ServerBase {
public:
    // The power-state pin.
    virtual bool is_on() = 0;
    virtual bool is_ping_successful() = 0;
    // Short presses, each only when the pin says it is needed.
    virtual void on() = 0;
    virtual void off() = 0;
    // Long press, only when the pin reads on.
    virtual void hard_off() = 0;
    virtual void hard_restart() = 0;
};

}  // namespace vantaro::control_unit
