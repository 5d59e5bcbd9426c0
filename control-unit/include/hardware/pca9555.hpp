#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "hardware/i2c.hpp"

namespace vantaro::control_unit {

// 16-bit I2C port expander: pins 0-7 are port 0, pins 8-15 port 1.
class PCA9555 : public I2C {
public:
    PCA9555(std::string device, int address, std::shared_ptr<I2CAccessBase> access = system_i2c_access());

    bool open() override;

    int read_input_0();
    int read_input_1();
    bool write_output_0(std::uint8_t value);
    bool write_output_1(std::uint8_t value);
    int read_output_0();
    int read_output_1();
    bool write_config_0(std::uint8_t value);
    bool write_config_1(std::uint8_t value);
    int read_config_0();
    int read_config_1();

    // Direction other than 0 makes the pin an output; later elements win.
    bool set_pin_directions(const std::vector<std::pair<int, int>>& pin_output);
    bool set_pins(const std::vector<std::pair<int, bool>>& pin_level);
    // 0 or 1, or a negative value when the input register cannot be read.
    int get_pin(int pin);

private:
    // Read-modify-write of a register pair; `set_bit` tells whether a listed pin's bit becomes 1.
    template <typename Pairs, typename SetBit>
    bool update_ports(std::uint8_t first_reg, const Pairs& pairs, SetBit set_bit);

    Logger logger_;
};

}  // namespace vantaro::control_unit
