/*
 * Drives a 16-pin I/O expander over I2C using the byte reads and writes of the I2C base class.
 * Pins 0 to 7 belong to port 0 and higher pins to port 1, and each port's input, output and
 * configuration register sits at the named base register plus the port number. Multi-pin changes
 * go through update_ports, which reads both registers of a pair, edits only the listed bits and
 * writes back only the ports it touched.
 */
#include "hardware/pca9555.hpp"

namespace vantaro::control_unit {

namespace {
constexpr std::uint8_t input_0 = 0;
constexpr std::uint8_t output_0 = 2;
constexpr std::uint8_t config_0 = 6;

// For example, pin 10 gives port 1 and bit 1U << 2 = 0x04, while pin 3 gives port 0 and bit 0x08.
int port_of(int pin) { return pin > 7 ? 1 : 0; }
std::uint8_t bit_of(int pin) { return static_cast<std::uint8_t>(1U << (pin & 7)); }
}  // namespace

PCA9555::PCA9555(std::string device, int address, std::shared_ptr<I2CAccessBase> access)
    : I2C(std::move(device), address, std::move(access)), logger_("PCA9555") {}

bool PCA9555::open() { return I2C::open(); }

int PCA9555::read_input_0() { return read_byte_data(input_0); }
int PCA9555::read_input_1() { return read_byte_data(input_0 + 1); }
bool PCA9555::write_output_0(std::uint8_t value) { return write_byte_data(output_0, value); }
bool PCA9555::write_output_1(std::uint8_t value) { return write_byte_data(output_0 + 1, value); }
int PCA9555::read_output_0() { return read_byte_data(output_0); }
int PCA9555::read_output_1() { return read_byte_data(output_0 + 1); }
bool PCA9555::write_config_0(std::uint8_t value) { return write_byte_data(config_0, value); }
bool PCA9555::write_config_1(std::uint8_t value) { return write_byte_data(config_0 + 1, value); }
int PCA9555::read_config_0() { return read_byte_data(config_0); }
int PCA9555::read_config_1() { return read_byte_data(config_0 + 1); }

template <typename Pairs, typename SetBit>
bool PCA9555::update_ports(std::uint8_t first_reg, const Pairs& pairs, SetBit set_bit) {
    // Both registers are read even when every pin is in one port, so a failed read on either port
    // stops the whole update.
    const int read[2] = {read_byte_data(first_reg), read_byte_data(static_cast<std::uint8_t>(first_reg + 1))};
    // A failed read must not be written back: -1 would become 0xFF and drive or
    // reconfigure every pin of the port.
    if (read[0] < 0 || read[1] < 0) {
        return false;
    }
    std::uint8_t value[2] = {static_cast<std::uint8_t>(read[0]), static_cast<std::uint8_t>(read[1])};
    bool touched[2] = {false, false};
    // Example with set_pins: if the registers read 0x00 and 0xFF, the pairs {2, true} and {10,
    // false} give port 0 = 0x04 and port 1 = 0xFB.
    for (const auto& [pin, setting] : pairs) {
        const int port = port_of(pin);
        touched[port] = true;
        if (set_bit(setting)) {
            value[port] |= bit_of(pin);
        } else {
            value[port] &= static_cast<std::uint8_t>(~bit_of(pin));
        }
    }
    bool ok = true;
    for (int port = 0; port < 2; ++port) {
        if (touched[port]) {
            // The write comes before && ok, so a failed write on port 0 still lets port 1 be
            // written; the result is false if either write fails.
            ok = write_byte_data(static_cast<std::uint8_t>(first_reg + port), value[port]) && ok;
        }
    }
    return ok;
}

// A second value of 0 sets the bit and makes the pin an input; any other value makes it an output.
bool PCA9555::set_pin_directions(const std::vector<std::pair<int, int>>& pin_output) {
    // A configuration bit of 1 means input.
    return update_ports(config_0, pin_output, [](int direction) { return direction == 0; });
}

bool PCA9555::set_pins(const std::vector<std::pair<int, bool>>& pin_level) {
    return update_ports(output_0, pin_level, [](bool level) { return level; });
}

int PCA9555::get_pin(int pin) {
    const int value = port_of(pin) == 0 ? read_input_0() : read_input_1();
    // A failed read passes its negative code straight through; otherwise the pin's bit in its
    // input port becomes 1 or 0.
    if (value < 0) {
        return value;
    }
    return (value & bit_of(pin)) != 0 ? 1 : 0;
}

}  // namespace vantaro::control_unit
