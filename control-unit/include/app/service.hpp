#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "core/clock.hpp"
#include "core/stop_latch.hpp"
#include "hardware/gpio.hpp"
#include "hardware/hardware_factory.hpp"

namespace YAML {
class Node;
}

namespace vantaro::control_unit {

// Where the unit records that it has been running for five minutes; not configurable.
extern const std::filesystem::path kRebootDataPath;

// The API connections that `open_files` descriptors leave room for, at most `wanted`: the metrics
// port's and a reserve for the service's own files (logs, status file, I2C bus, the daemon's
// sockets, ping's pipes, listeners and polls) come first, so that a flood of API connections can
// never take them. At least one.
std::size_t fit_api_connections(std::size_t open_files, std::size_t wanted);

// The normal run: creates every long-lived object from the configuration, serves the REST API and
// the metrics until the stop latch is requested, then stops in order (the API's requests answered,
// the HTTP server, the objects in reverse order of creation, every worker joined) and returns the
// requested status. The power supervision and the battery refresher's cycle start only once the API
// port is bound, so a start-up error presses no button and drives no pin; a start-up error leaves as
// an exception after the workers already started are joined. The caller takes the signals and owns
// the stop watchdog.
int run_service(const YAML::Node& config, HardwareFactory& factory, const std::shared_ptr<gpio::GPIOBase>& gpio,
                Clock& clock, StopLatch& latch);

}  // namespace vantaro::control_unit
