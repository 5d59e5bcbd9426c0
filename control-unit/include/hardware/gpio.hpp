#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantaro::control_unit::gpio {

// GPIO, PWM and mode access by physical 40-pin header number. Results are pigpio's:
// the value or 0 on success, a negative pigpio code on failure.
class GPIOBase {
public:
    virtual int pin_mode(uint8_t pin) = 0;
    virtual int set_pin_mode(uint8_t pin, uint8_t mode) = 0;
    virtual int read_pin(uint8_t pin) = 0;
    virtual int write_pin(uint8_t pin, uint8_t val) = 0;
    virtual int set_PWM_mode(uint8_t pin) = 0;
    virtual int set_PWM_freq(uint8_t pin, int freq) = 0;
    virtual int set_PWM_duty_cycle(uint8_t pin, uint8_t dutyCycle) = 0;
    virtual int get_PWM_freq(uint8_t pin) = 0;
    virtual int get_PWM_duty_cycle(uint8_t pin) = 0;
    virtual int gpio_id() = 0;
    virtual std::string pin_name(uint8_t pin) = 0;
    // The lock that serialises hardware access, already locked; recursive, so the holder
    // can keep calling while other threads wait.
    virtual std::unique_lock<std::recursive_mutex> lock() = 0;
    virtual ~GPIOBase() = default;
};

// Refuses a header pin (1 to 40) whose GPIO has no hardware PWM function, with the text a PWM
// operation of the GPIO object gives for it; only header pins 12, 32, 33 and 35 pass.
void check_pwm_pin(uint8_t pin);

// Talks to the pigpio daemon; every daemon call is made under mutex_.
class GPIO : public GPIOBase {
public:
    // Null address and port select the client library's defaults.
    GPIO(const char* address, const char* port);
    ~GPIO() override;
    GPIO(const GPIO&) = delete;
    GPIO& operator=(const GPIO&) = delete;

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
    int pin_to_gpio(uint8_t pin);
    // The GPIO number of a pin with hardware PWM.
    int pwm_gpio(uint8_t pin);
    template <typename Call>
    int daemon_call(int gpio, Call call);

    int gpio_id_;
    std::recursive_mutex mutex_;
    std::unordered_set<int> pwm_gpios_;
    std::vector<int> gpio_numbers_;
    std::vector<std::string> pin_names_;
};

}  // namespace vantaro::control_unit::gpio
