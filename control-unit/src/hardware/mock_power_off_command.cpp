#include "hardware/mock_power_off_command.hpp"

namespace vantaro::control_unit {

MockPowerOffCommand::MockPowerOffCommand(StopLatch& latch) : logger_("MockPowerOffCommand"), latch_(latch) {
    logger_.info("MockPowerOffCommand initialized - power off commands will be mocked");
}

void MockPowerOffCommand::execute() {
    logger_.info("MOCK: Power off command executed (would normally shutdown the system)");
    // The main thread ends the service in order; the other threads may still be running now.
    latch_.request(0);
}

}  // namespace vantaro::control_unit
