#include "hardware/gpio.hpp"

#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <pigpiod_if2.h>

#include "core/misc.hpp"

namespace vantaro::control_unit::gpio {

namespace {

// The processor GPIOs with a hardware PWM function.
const std::unordered_set<int> kPwmGpios{12, 13, 18, 19};
// Entry n - 1 belongs to header pin n; -1 marks power and ground.
const std::vector<int> kGpioNumbers{-1, -1, 2,  -1, 3,  -1, 4,  14, -1, 15, 17, 18, 27, -1, 22, 23, -1, 24, 10, -1,
                                    9,  25, 11, 8,  -1, 7,  0,  1,  5,  -1, 6,  12, 13, -1, 19, 16, 26, 20, -1, 21};

int gpio_of(uint8_t pin) {
    ENSURE(pin >= 1, "pin must be >= 1");
    ENSURE(pin <= 40, "pin must be <= 40");
    return kGpioNumbers[pin - 1];
}

}  // namespace

void check_pwm_pin(uint8_t pin) {
    const int gpio = gpio_of(pin);
    if (!kPwmGpios.contains(gpio)) {
        throw std::runtime_error(fmt::format("Pin {} (GPIO {}) does't support PWM", int{pin}, gpio));
    }
}

GPIO::GPIO(const char* address, const char* port)
    // The client library takes non-const strings but does not modify them.
    : gpio_id_(pigpio_start(const_cast<char*>(address), const_cast<char*>(port))),
      pwm_gpios_(kPwmGpios),
      gpio_numbers_(kGpioNumbers),
      pin_names_{"3V3",  "5V",   "SDA", "5V",   "SCL",   "GND",   "",    "TX",  "GND", "RX",
                 "ce1",  "ce0",  "",    "GND",  "",      "",      "3V3", "",    "MOSI", "GND",
                 "MISO", "",     "SCLK", "CE0", "GND",   "CE1",   "ID_SD", "ID_SC", "", "GND",
                 "",     "",     "",    "GND",  "miso",  "ce2",   "",    "mosi", "GND", "sclk"} {
    ENSURE(gpio_id_ >= 0,
           "pigpio_start returned negative value: {}; check that the pigpio daemon is running and that "
           "PIGPIO_ADDR and PIGPIO_PORT name it, or start with --dry-run to run without hardware",
           gpio_id_);
}

GPIO::~GPIO() { pigpio_stop(gpio_id_); }

int GPIO::pin_to_gpio(uint8_t pin) {
    ENSURE(pin >= 1, "pin must be >= 1");
    ENSURE(pin <= 40, "pin must be <= 40");
    return gpio_numbers_[pin - 1];
}

int GPIO::pwm_gpio(uint8_t pin) {
    check_pwm_pin(pin);
    return pin_to_gpio(pin);
}

// The pin is translated (and may be refused) before the lock is taken. A power or ground pin reaches
// the daemon as GPIO -1, and the daemon's refusal comes back to the caller.
template <typename Call>
int GPIO::daemon_call(int gpio, Call call) {
    auto held = lock();
    return call(static_cast<unsigned>(gpio));
}

int GPIO::pin_mode(uint8_t pin) {
    return daemon_call(pin_to_gpio(pin), [&](unsigned gpio) { return get_mode(gpio_id_, gpio); });
}

int GPIO::set_pin_mode(uint8_t pin, uint8_t mode) {
    return daemon_call(pin_to_gpio(pin), [&](unsigned gpio) { return set_mode(gpio_id_, gpio, mode); });
}

int GPIO::read_pin(uint8_t pin) {
    return daemon_call(pin_to_gpio(pin), [&](unsigned gpio) { return gpio_read(gpio_id_, gpio); });
}

int GPIO::write_pin(uint8_t pin, uint8_t val) {
    return daemon_call(pin_to_gpio(pin), [&](unsigned gpio) { return gpio_write(gpio_id_, gpio, val); });
}

int GPIO::set_PWM_mode(uint8_t pin) {
    return daemon_call(pwm_gpio(pin), [&](unsigned gpio) {
        // The hardware PWM function is ALT0 on GPIO 12 and 13 and ALT5 on GPIO 18 and 19.
        return set_mode(gpio_id_, gpio, (gpio == 12 || gpio == 13) ? PI_ALT0 : PI_ALT5);
    });
}

int GPIO::set_PWM_freq(uint8_t pin, int freq) {
    return daemon_call(pwm_gpio(pin), [&](unsigned gpio) {
        return set_PWM_frequency(gpio_id_, gpio, static_cast<unsigned>(freq));
    });
}

int GPIO::set_PWM_duty_cycle(uint8_t pin, uint8_t dutyCycle) {
    return daemon_call(pwm_gpio(pin), [&](unsigned gpio) { return set_PWM_dutycycle(gpio_id_, gpio, dutyCycle); });
}

int GPIO::get_PWM_freq(uint8_t pin) {
    return daemon_call(pwm_gpio(pin), [&](unsigned gpio) { return get_PWM_frequency(gpio_id_, gpio); });
}

int GPIO::get_PWM_duty_cycle(uint8_t pin) {
    return daemon_call(pwm_gpio(pin), [&](unsigned gpio) { return get_PWM_dutycycle(gpio_id_, gpio); });
}

int GPIO::gpio_id() { return gpio_id_; }

std::string GPIO::pin_name(uint8_t pin) {
    if (pin < 1 || pin > 40) return "";
    return pin_names_[pin - 1];
}

std::unique_lock<std::recursive_mutex> GPIO::lock() { return std::unique_lock(mutex_); }

}  // namespace vantaro::control_unit::gpio
