#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "core/logger.hpp"
#include "hardware/gpio.hpp"

namespace YAML {
class Node;
}

namespace vantaro::control_unit::gpio {

struct SPIReading {
    float temp_left;     // degrees Celsius
    float temp_right;    // degrees Celsius
    float bright_left;   // raw converter counts
    float bright_right;  // raw converter counts
    float v5;            // volts
    float v12;           // volts
    float v28;           // volts
};

class SPIReaderBase {
public:
    virtual SPIReading read() = 0;
    virtual ~SPIReaderBase() = default;
};

// Reads the eight channels of the 12-bit sensor converter on the SPI bus through the pigpio daemon.
class SPIReader : public SPIReaderBase {
public:
    // Reads the spi_sensor settings, opens the converter and loads the temperature table.
    SPIReader(std::shared_ptr<GPIOBase> gpio, const YAML::Node& config);
    ~SPIReader() override;
    SPIReader(const SPIReader&) = delete;
    SPIReader& operator=(const SPIReader&) = delete;

    SPIReading read() override;

private:
    float convert_temperature(int raw);
    float convert_brightness(int raw);
    float convert_v5(int raw);
    float convert_v12(int raw);
    float convert_v28(int raw);
    std::map<float, float> read_conv_table(const std::filesystem::path& path);
    int full_scale() const { return (1 << bits_) - 1; }

    Logger logger_;
    std::shared_ptr<GPIOBase> gpio_;
    uint8_t channels_;
    uint8_t bits_;
    int channel_;
    int baud_rate_;
    int mode_;
    int spi_handle_;
    // Sensor resistance to degrees Celsius.
    std::map<float, float> conv_table_temperature_;
};

}  // namespace vantaro::control_unit::gpio
