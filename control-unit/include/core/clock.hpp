#pragma once

#include <chrono>
#include <stop_token>

namespace vantaro::control_unit {

// The service's time: every long wait goes through here, so tests can run hours of supervision on a
// manual clock in milliseconds. Time points are those of std::chrono::steady_clock.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual time_point now() const = 0;
    // Returns false, at once or early, when the stop is requested through `token`.
    virtual bool sleep_until(time_point deadline, std::stop_token token) = 0;

    // Every wait can be cut short, also inside a hardware sequence: the sequence then runs its
    // restoring steps at once (releases the button, powers the roof on) instead of waiting on.
    bool sleep_for(duration length, std::stop_token token) { return sleep_until(now() + length, std::move(token)); }
};

// std::chrono::steady_clock; a stop wakes a sleeper at once.
class SteadyClock : public Clock {
public:
    time_point now() const override;
    bool sleep_until(time_point deadline, std::stop_token token) override;
};

// The process's real clock; it has no state of its own.
Clock& steady_clock();

}  // namespace vantaro::control_unit
