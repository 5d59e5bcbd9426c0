#pragma once

#include <unordered_map>

#include "core/logger.hpp"
#include "hardware/gpio.hpp"

namespace vantaro::control_unit::gpio {

// Keeps levels, modes and PWM settings in memory and logs every call.
class MockGPIO : public GPIOBase {
public:
    MockGPIO();

    int pin_mode(uint8_t pin) override;
    int set_pin_mode(uint8_t pin, uint8_t mode) override;
    int read_pin(uint8_t pin) override;
    int write_pin(uint8_t pin, uint8_t val) override;
    int set_PWM_mode(uint8_t pin) override;
    int set_PWM_freq(uint8_t pin, int freq) override;
    int set_PWM_duty_cycle(uint8_t pin, uint8_t dutyCycle) override;
    int get_PWM_freq(uint8_t pin) override;
    int get_PWM_duty_cycle(uint8_t pin) override;
    int gpio_id() override;
    std::string pin_name(uint8_t pin) override;
    std::unique_lock<std::recursive_mutex> lock() override;

private:
    std::recursive_mutex mutex_;
    std::unordered_map<uint8_t, int> pin_values_;
    std::unordered_map<uint8_t, int> pin_modes_;
    std::unordered_map<uint8_t, int> pwm_freqs_;
    // Stored as uint8_t, the same type that set_PWM_duty_cycle takes, while the other maps hold
    // int.
    std::unordered_map<uint8_t, uint8_t> pwm_duty_cycles_;
    Logger logger_;
};

}  // namespace vantaro::control_unit::gpio
