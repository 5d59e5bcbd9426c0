/*
 * Mock SPI reader that returns a fixed base reading with uniform random noise added to each
 * temperature, brightness and voltage field. The config is ignored. The debug log shows the base
 * values, not the noisy ones that are returned.
 */
#include "hardware/mock_spi_reader.hpp"

#include <utility>

namespace vantaro::control_unit::gpio {

MockSPIReader::MockSPIReader(std::shared_ptr<GPIOBase> gpio, const YAML::Node& /*config*/)
    : logger_("MockSPIReader"), gpio_(std::move(gpio)), generator_(random_device_()) {
    logger_.info("MockSPIReader initialized");
}

SPIReading MockSPIReader::read() {
    const SPIReading& base = base_reading_;
    logger_.debug(
        "MOCK: SPIReader::read() -> temp_left={:.1f}°C, temp_right={:.1f}°C, bright_left={:.1f}, "
        "bright_right={:.1f}, v5={:.1f}V, v12={:.1f}V, v28={:.1f}V",
        base.temp_left, base.temp_right, base.bright_left, base.bright_right, base.v5, base.v12, base.v28);
    // Draws a value from -spread up to spread using the shared generator_; it is called only while
    // generator_mutex_ is held, because each draw changes the generator's state.
    const auto noise = [this](float spread) {
        return std::uniform_real_distribution<float>(-spread, spread)(generator_);
    };
    std::lock_guard lock(generator_mutex_);
    // One draw per field, in field order.
    return SPIReading{
        base.temp_left + noise(0.5F),   base.temp_right + noise(0.5F), base.bright_left + noise(10.0F),
        base.bright_right + noise(10.0F), base.v5 + noise(0.1F),       base.v12 + noise(0.2F),
        base.v28 + noise(0.3F),
    };
}

}  // namespace vantaro::control_unit::gpio

