#pragma once

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/process_runner.hpp"
#include "core/stop_latch.hpp"

namespace vantaro::control_unit {

// Powers the whole unit off; the last step of a roof shutdown.
class PowerOffCommand {
public:
    PowerOffCommand() : logger_("PowerOffCommand") {}
    virtual ~PowerOffCommand() = default;
    virtual void execute() = 0;

protected:
    Logger logger_;
};

// Asks the system to power off, then waits for the system's shutdown to stop the service.
class ConcretePowerOffCommand : public PowerOffCommand {
public:
    ConcretePowerOffCommand(ProcessRunnerBase& runner, Clock& clock, StopLatch& latch);

    // Throws when the command fails, or when the unit is still up 120 s after it succeeded. Returns
    // quietly when the service's stop is requested during that wait (the shutdown under way), leaving
    // everything as it is: the unit's power stays held.
    void execute() override;

private:
    ProcessRunnerBase& runner_;
    Clock& clock_;
    StopLatch& latch_;
};

}  // namespace vantaro::control_unit
