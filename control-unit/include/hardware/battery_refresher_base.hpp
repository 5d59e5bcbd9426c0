#pragma once

namespace vantaro::control_unit {

// Drives the refresher pin on a thread of its own from start_refresh until it is destroyed.
class BatteryRefresherBase {
public:
    virtual ~BatteryRefresherBase() = default;

    // Starts the cycle when activated, else says so. Called once, with the power supervision, after
    // everything that can fail at start-up has succeeded: a failed start-up drives no pin.
    virtual void start_refresh() {}
};

}  // namespace vantaro::control_unit
