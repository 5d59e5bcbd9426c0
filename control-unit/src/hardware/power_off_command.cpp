#include "hardware/power_off_command.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vantaro::control_unit {

namespace {

// -n: fail at once rather than wait for a password on a console nobody reads.
const std::vector<std::string> kCommand = {"/usr/bin/sudo", "-n", "/usr/bin/systemctl", "poweroff"};
// systemctl returns once the power-off job is queued; one that hangs is killed and counts as failed.
constexpr auto kCommandTimeLimit = std::chrono::seconds(60);
// The system's shutdown is expected to stop the service within this time.
constexpr auto kShutdownWait = std::chrono::seconds(120);

}  // namespace

ConcretePowerOffCommand::ConcretePowerOffCommand(ProcessRunnerBase& runner, Clock& clock, StopLatch& latch)
    : runner_(runner), clock_(clock), latch_(latch) {
    logger_.info("ConcretePowerOffCommand initialized");
}

void ConcretePowerOffCommand::execute() {
    const auto result = runner_.run({
        .argv = kCommand,
        .out = ProcessOutput::INHERIT,
        .err = ProcessOutput::INHERIT,
        .time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kCommandTimeLimit),
    });
    // The raw wait status, as a shell-run command reports it; -1 for one that could not be started.
    const int status = result.started ? result.wait_status : -1;
    if (status != 0) {
        throw std::runtime_error(fmt::format("Calling systemctl poweroff failed with exit code {}", status));
    }
    // The shutdown stops the service during this wait: nothing to report then, and nothing to undo.
    if (!clock_.sleep_for(kShutdownWait, latch_.token())) return;
    logger_.critical("Roof poweroff failed, control unit is still alive");
    throw std::runtime_error("Roof poweroff failed");
}

}  // namespace vantaro::control_unit
