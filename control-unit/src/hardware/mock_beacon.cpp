#include "hardware/mock_beacon.hpp"

namespace vantaro::control_unit {

MockBeacon::MockBeacon() : logger_("MockBeacon") { logger_.info("MockBeacon initialized"); }

void MockBeacon::on() { logger_.debug("MOCK: Beacon::on()"); }

void MockBeacon::off() { logger_.debug("MOCK: Beacon::off()"); }

}  // namespace vantaro::control_unit
