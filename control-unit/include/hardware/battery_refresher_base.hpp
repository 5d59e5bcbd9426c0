#pragma once

namespace vantaro::control_unit {

// Drives the refresher pin on a thread of its own while it lives; it has no operations.
class BatteryRefresherBase {
public:
    virtual ~BatteryRefresherBase() = default;
};

}  // namespace vantaro::control_unit
