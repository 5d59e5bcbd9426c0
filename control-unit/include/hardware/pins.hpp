#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hardware/gpio.hpp"

namespace vantaro::control_unit::gpio {

enum class PinState : int { LOW = 0, HIGH = 1 };

// Thrown when a pigpio call fails; the message names the pin or operation, the code and pigpio's text.
class GPIOError : public std::runtime_error {
public:
    explicit GPIOError(const std::string& what) : std::runtime_error(what) {}
};

PinState invert_pin_state(PinState state);
PinState apply_active_low(PinState state, bool active_low);
// Converts in both directions.
uint8_t invert_duty_cycle(uint8_t duty, bool active_low);

class BasePin {
public:
    BasePin(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low);
    virtual ~BasePin() = default;

protected:
    std::shared_ptr<GPIOBase> gpio_;
    uint8_t pin_;
    bool active_low_;
};

class PinReader : public BasePin {
public:
    PinReader(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low);
    ~PinReader() override = default;

    PinState read();
};

class PinWriter : public BasePin {
public:
    // Drives the pin to its initial logical level at once.
    PinWriter(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low, PinState initial);
    ~PinWriter() override = default;

    void set_high();
    void set_low();
    void write(PinState state);
    // The logical level read back from the output.
    PinState read();
};

class PinPWM : public BasePin {
public:
    PinPWM(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low, std::optional<int> freq,
           std::optional<int> duty_cycle);
    ~PinPWM() override = default;

    void set_freq(int freq);
    void set_duty_cycle(uint8_t duty);
    uint8_t get_duty_cycle();
};

namespace detail {
// pigpio's text for a result code.
std::string error_text(int code);
// The error "{what}: {code} ('{pigpio's text}')".
GPIOError failure(std::string_view what, int code);
// Sets the pin's mode; a non-zero result throws with the given direction ("input", "output").
void set_mode_or_throw(GPIOBase& gpio, uint8_t pin, uint8_t mode, const char* direction);
// Reads the pin's logical level; any negative result throws.
PinState read_level(GPIOBase& gpio, uint8_t pin, bool active_low);
// Writes a level; a non-zero result throws.
void write_level_or_throw(GPIOBase& gpio, uint8_t pin, uint8_t level);
}  // namespace detail

}  // namespace vantaro::control_unit::gpio
