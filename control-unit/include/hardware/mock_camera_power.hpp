#pragma once

#include <atomic>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "hardware/camera_power_base.hpp"

namespace vantaro::control_unit {

// Dry-run camera power: a flag, off after construction; restart takes the real two seconds.
class MockCameraPower : public CameraPowerBase {
public:
    explicit MockCameraPower(Clock& clock = steady_clock(), std::stop_token stop = {});

    void on() override;
    void off() override;
    bool is_on() override;

private:
    Logger logger_;
    std::atomic<bool> on_{false};  // the API and the supervision worker switch and read it
};

}  // namespace vantaro::control_unit
