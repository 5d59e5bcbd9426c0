#pragma once

#include "core/logger.hpp"
#include "hardware/beacon_base.hpp"

namespace vantaro::control_unit {

// Dry-run beacon: logs each call.
class MockBeacon : public BeaconBase {
public:
    MockBeacon();

    void on() override;
    void off() override;

private:
    Logger logger_;
};

}  // namespace vantaro::control_unit
