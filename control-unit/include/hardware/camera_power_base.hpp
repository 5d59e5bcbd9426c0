#pragma once

#include <mutex>

#include "core/clock.hpp"

namespace vantaro::control_unit {

// The switch that powers all cameras together.
class CameraPowerBase {
public:
    explicit CameraPowerBase(Clock& clock = steady_clock()) : clock_(clock) {}
    virtual ~CameraPowerBase() = default;

    virtual void on() = 0;
    virtual void off() = 0;
    virtual bool is_on() = 0;
    // Off, two seconds, on, holding switch_mutex_ throughout: an `off` that arrives meanwhile waits
    // and is not undone by the final `on`.
    virtual void restart();

protected:
    // Held by on, off and restart in every implementation; taken before the GPIO lock.
    std::recursive_mutex switch_mutex_;
    Clock& clock_;
};

}  // namespace vantaro::control_unit
