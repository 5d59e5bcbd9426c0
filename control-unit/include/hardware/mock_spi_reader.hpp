#pragma once

#include <memory>
#include <mutex>
#include <random>

#include "core/logger.hpp"
#include "hardware/gpio.hpp"
#include "hardware/spi_reader.hpp"

namespace YAML {
class Node;
}

namespace vantaro::control_unit::gpio {

// Returns fixed readings with a little noise.
class MockSPIReader : public SPIReaderBase {
public:
    // The configuration is not read.
    MockSPIReader(std::shared_ptr<GPIOBase> gpio, const YAML::Node& config);

    SPIReading read() override;

private:
    Logger logger_;
    std::shared_ptr<GPIOBase> gpio_;
    SPIReading base_reading_{25.0F, 24.5F, 512.0F, 498.0F, 5.1F, 13.8F, 28.0F};
    std::random_device random_device_;
    std::mt19937 generator_;
    std::mutex generator_mutex_;  // concurrent readings share the generator
};

}  // namespace vantaro::control_unit::gpio
