/*
 * Typed wrappers over a shared GPIOBase: PinReader, PinWriter and PinPWM set the pin's mode in
 * their constructors and then read, write or drive PWM through that object. Active-low pins are
 * handled here by inverting levels and duty cycles in both directions, so callers always work with
 * logical values. Each failing call becomes a GPIOError whose message carries the return code and
 * the pigpio error text.
 */
#include "hardware/pins.hpp"

#include <utility>

#include <fmt/format.h>
#include <pigpiod_if2.h>

namespace vantaro::control_unit::gpio {

// Throws for a value that is neither LOW nor HIGH, such as an integer cast to PinState.
PinState invert_pin_state(PinState state) {
    switch (state) {
    case PinState::LOW:
        return PinState::HIGH;
    case PinState::HIGH:
        return PinState::LOW;
    }
    throw std::runtime_error("Invalid PinState");
}

PinState apply_active_low(PinState state, bool active_low) {
    return active_low ? invert_pin_state(state) : state;
}

// Bitwise NOT of the 8-bit duty, which equals 255 minus it: 64 becomes 191 and 0 becomes 255.
uint8_t invert_duty_cycle(uint8_t duty, bool active_low) {
    return active_low ? static_cast<uint8_t>(~duty) : duty;
}

namespace detail {

std::string error_text(int code) { return pigpio_error(code); }

GPIOError failure(std::string_view what, int code) {
    return GPIOError(fmt::format("{}: {} ('{}')", what, code, error_text(code)));
}

void set_mode_or_throw(GPIOBase& gpio, uint8_t pin, uint8_t mode, const char* direction) {
    const int result = gpio.set_pin_mode(pin, mode);
    if (result != 0) {
        throw failure(fmt::format("Cannot set {} mode for pin={}", direction, int{pin}), result);
    }
}

PinState read_level(GPIOBase& gpio, uint8_t pin, bool active_low) {
    const int result = gpio.read_pin(pin);
    // Every negative result is a failure: a broken daemon connection must not read as a level.
    if (result < 0) {
        throw failure(fmt::format("Error while reading pin {}", int{pin}), result);
    }
    // The raw result is cast to PinState and inverted for active-low pins, so callers get the
    // logical level.
    return apply_active_low(static_cast<PinState>(result), active_low);
}

void write_level_or_throw(GPIOBase& gpio, uint8_t pin, uint8_t level) {
    const int result = gpio.write_pin(pin, level);
    if (result != 0) {
        throw failure(fmt::format("Error while writing pin {}", int{pin}), result);
    }
}

}  // namespace detail

BasePin::BasePin(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low)
    : gpio_(std::move(gpio)), pin_(pin), active_low_(active_low) {}

PinReader::PinReader(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low)
    : BasePin(std::move(gpio), pin, active_low) {
    // Construction throws GPIOError if input mode cannot be set, so a PinReader never exists for a
    // pin that was not set to input.
    detail::set_mode_or_throw(*gpio_, pin_, PI_INPUT, "input");
}

PinState PinReader::read() { return detail::read_level(*gpio_, pin_, active_low_); }

PinWriter::PinWriter(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low, PinState initial)
    : BasePin(std::move(gpio), pin, active_low) {
    detail::set_mode_or_throw(*gpio_, pin_, PI_OUTPUT, "output");
    // The initial level is written only after output mode has been set; if either step throws, the
    // constructor throws.
    write(initial);
}

void PinWriter::set_high() { write(PinState::HIGH); }

void PinWriter::set_low() { write(PinState::LOW); }

void PinWriter::write(PinState state) {
    const auto level = static_cast<uint8_t>(apply_active_low(state, active_low_));
    // Holds the GPIO object's lock during the write, so the write is serialized with other code
    // that takes the same lock.
    auto held = gpio_->lock();
    detail::write_level_or_throw(*gpio_, pin_, level);
}

PinState PinWriter::read() { return detail::read_level(*gpio_, pin_, active_low_); }

PinPWM::PinPWM(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low, std::optional<int> freq,
               std::optional<int> duty_cycle)
    : BasePin(std::move(gpio), pin, active_low) {
    const int result = gpio_->set_PWM_mode(pin_);
    if (result != 0) {
        throw detail::failure(fmt::format("Cannot set PWM mode for pin={}", int{pin_}), result);
    }
    // The frequency is set before the duty cycle, and each is skipped when absent; the duty keeps
    // only its low 8 bits, so 300 becomes 44.
    if (freq) set_freq(*freq);
    if (duty_cycle) set_duty_cycle(static_cast<uint8_t>(*duty_cycle & 0xFF));
}

void PinPWM::set_freq(int freq) {
    const int result = gpio_->set_PWM_freq(pin_, freq);
    // On success the daemon answers the frequency it chose, which may differ from freq.
    if (result < 0) {
        throw detail::failure("Cannot set PWM frequency", result);
    }
}

void PinPWM::set_duty_cycle(uint8_t duty) {
    // get_duty_cycle applies the same inversion to the value read back, so both methods work in
    // logical duty for active-low pins.
    const int result = gpio_->set_PWM_duty_cycle(pin_, invert_duty_cycle(duty, active_low_));
    if (result != 0) {
        throw detail::failure("Cannot set PWM duty cycle", result);
    }
}

uint8_t PinPWM::get_duty_cycle() {
    const int result = gpio_->get_PWM_duty_cycle(pin_);
    if (result < 0) {
        throw detail::failure("Cannot get PWM duty cycle", result);
    }
    return invert_duty_cycle(static_cast<uint8_t>(result & 0xFF), active_low_);
}

}  // namespace vantaro::control_unit::gpio
