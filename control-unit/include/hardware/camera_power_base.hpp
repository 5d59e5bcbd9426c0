#pragma once

#include <mutex>
#include <stop_token>

#include "core/clock.hpp"

namespace vantaro::control_unit {

// The switch that powers all cameras together. `stop` is the service's stop: once it is requested, a
// switch or restart that has not begun does not begin (ServiceStopping), and a restart in progress ends
// its wait at once and powers the cameras on.
class CameraPowerBase {
public:
    explicit CameraPowerBase(Clock& clock = steady_clock(), std::stop_token stop = {})
        : clock_(clock), stop_(std::move(stop)) {}
    virtual ~CameraPowerBase() = default;

    virtual void on() = 0;
    virtual void off() = 0;
    virtual bool is_on() = 0;
    // Off, two seconds, on, holding switch_mutex_ throughout: an `off` that arrives meanwhile waits
    // and is not undone by the final `on`.
    virtual void restart();

protected:
    // Every on and off calls it right after taking switch_mutex_, so that requests queued behind a
    // restart do not begin once the stop is requested; the final `on` of a restart in progress passes.
    void check_not_stopping() const;

    // Held by on, off and restart in every implementation; taken before the GPIO lock.
    std::recursive_mutex switch_mutex_;
    Clock& clock_;
    std::stop_token stop_;

private:
    bool restarting_ = false;  // guarded by switch_mutex_
};

}  // namespace vantaro::control_unit
