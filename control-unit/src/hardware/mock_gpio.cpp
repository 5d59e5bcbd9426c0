#include "hardware/mock_gpio.hpp"

namespace vantaro::control_unit::gpio {

namespace {
// Returns the stored value as an int, or 0 for a pin that was never set; for example, get_PWM_freq
// on an untouched pin gives 0.
template <typename Map>
int stored_or_zero(const Map& map, uint8_t pin) {
    const auto found = map.find(pin);
    return found == map.end() ? 0 : static_cast<int>(found->second);
}
}  // namespace

// Pins and values are logged as numbers, hence the casts of the 8-bit arguments.
MockGPIO::MockGPIO() : logger_("MockGPIO") {
    logger_.info("MockGPIO initialized - all hardware operations will be logged");
}

int MockGPIO::pin_mode(uint8_t pin) {
    auto held = lock();
    logger_.debug("MOCK: pin_mode(pin={})", int{pin});
    return stored_or_zero(pin_modes_, pin);
}

int MockGPIO::set_pin_mode(uint8_t pin, uint8_t mode) {
    auto held = lock();
    logger_.debug("MOCK: set_pin_mode(pin={}, mode={})", int{pin}, int{mode});
    pin_modes_[pin] = mode;
    return 0;
}

int MockGPIO::read_pin(uint8_t pin) {
    auto held = lock();
    logger_.debug("MOCK: read_pin(pin={})", int{pin});
    // This does the same lookup as stored_or_zero, written out so that the default case gets its
    // own log line.
    const auto found = pin_values_.find(pin);
    if (found == pin_values_.end()) {
        logger_.debug("MOCK: read_pin(pin={}) -> 0 (default)", int{pin});
        return 0;
    }
    logger_.debug("MOCK: read_pin(pin={}) -> {}", int{pin}, found->second);
    return found->second;
}

int MockGPIO::write_pin(uint8_t pin, uint8_t val) {
    auto held = lock();
    logger_.debug("MOCK: write_pin(pin={}, val={})", int{pin}, int{val});
    pin_values_[pin] = val;
    return 0;
}

int MockGPIO::set_PWM_mode(uint8_t pin) {
    auto held = lock();
    logger_.debug("MOCK: set_PWM_mode(pin={})", int{pin});
    // Records mode 5 for the pin, so a later pin_mode call on this pin returns 5.
    pin_modes_[pin] = 5;
    return 0;
}

int MockGPIO::set_PWM_freq(uint8_t pin, int freq) {
    auto held = lock();
    logger_.debug("MOCK: set_PWM_freq(pin={}, freq={})", int{pin}, freq);
    pwm_freqs_[pin] = freq;
    return 0;
}

int MockGPIO::set_PWM_duty_cycle(uint8_t pin, uint8_t dutyCycle) {
    auto held = lock();
    logger_.debug("MOCK: set_PWM_duty_cycle(pin={}, dutyCycle={})", int{pin}, int{dutyCycle});
    pwm_duty_cycles_[pin] = dutyCycle;
    return 0;
}

int MockGPIO::get_PWM_freq(uint8_t pin) {
    auto held = lock();
    logger_.debug("MOCK: get_PWM_freq(pin={})", int{pin});
    return stored_or_zero(pwm_freqs_, pin);
}

int MockGPIO::get_PWM_duty_cycle(uint8_t pin) {
    auto held = lock();
    logger_.debug("MOCK: get_PWM_duty_cycle(pin={})", int{pin});
    return stored_or_zero(pwm_duty_cycles_, pin);
}

int MockGPIO::gpio_id() { return 999; }

std::string MockGPIO::pin_name(uint8_t pin) { return "MOCK_PIN_" + std::to_string(int{pin}); }

// The mutex is recursive, so PinWriter::write can hold this lock and then call write_pin, which
// locks again on the same thread, without deadlocking.
std::unique_lock<std::recursive_mutex> MockGPIO::lock() { return std::unique_lock(mutex_); }

}  // namespace vantaro::control_unit::gpio
