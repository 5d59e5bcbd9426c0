#pragma once

#include "core/logger.hpp"
#include "core/stop_latch.hpp"
#include "hardware/power_off_command.hpp"

namespace vantaro::control_unit {

// Dry-run power-off: ends the service (status 0) through the stop latch; execute then returns.
class MockPowerOffCommand : public PowerOffCommand {
public:
    explicit MockPowerOffCommand(StopLatch& latch);

    void execute() override;

private:
    Logger logger_;
    StopLatch& latch_;
};

}  // namespace vantaro::control_unit
