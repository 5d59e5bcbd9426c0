#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/process_runner.hpp"
#include "hardware/pins.hpp"
#include "hardware/server_base.hpp"

namespace vantaro::control_unit {

// The server beside the unit: a power-state input, a power-button output and a ping of its host name.
// `stop` is the service's stop: once requested, a press does not begin (ServiceStopping), a press in
// progress ends at once with the button released, and a hard restart does not switch the server on again.
class Server final : public ServerBase {
public:
    struct ServerParams {
        std::unique_ptr<gpio::PinReader> state_pin;  // HIGH: the server is powered
        std::unique_ptr<gpio::PinWriter> power_pin;  // HIGH: the button is pressed
        std::chrono::milliseconds button_hold_time;  // short press
        std::chrono::seconds hard_off_hold_time;     // long press
        std::string hostname;                        // what the ping addresses
    };

    // Throws when a hold time is not positive or the host name is empty or holds control characters.
    Server(ServerParams params, ProcessRunnerBase& runner, Clock& clock, std::stop_token stop = {});

    bool is_on() override;
    // One echo request through the runner; a failure warns at most once per 10 s.
    bool is_ping_successful() override;
    void on() override;
    void off() override;
    void hard_off() override;
    void hard_restart() override;

    // The constructor's refusals in its order, also one by one, for callers that check settings before
    // building any pin and name the key that was refused.
    static void check_settings(std::chrono::milliseconds button_hold_time, std::chrono::seconds hard_off_hold_time,
                               const std::string& hostname);
    static void check_button_hold_time(std::chrono::milliseconds button_hold_time);
    static void check_hard_off_hold_time(std::chrono::seconds hard_off_hold_time);
    static void check_hostname(const std::string& hostname);

private:
    // Throws ServiceStopping once the stop is requested: a press not begun does not begin.
    void check_not_stopping() const;
    // `what` names the press in the warning of a stop that cuts it short.
    void press_button(std::chrono::milliseconds duration, std::string_view what);

    Logger logger_;
    std::unique_ptr<gpio::PinReader> state_pin_;
    std::unique_ptr<gpio::PinWriter> power_pin_;
    std::chrono::milliseconds button_hold_time_;
    std::chrono::seconds hard_off_hold_time_;
    std::string hostname_;
    ProcessRunnerBase& runner_;
    Clock& clock_;
    std::stop_token stop_;
    // The time of the last ping warning, the construction time before the first. There is one server
    // per process, so this is the process's value. Pings run concurrently on API and worker threads.
    std::atomic<Clock::time_point> last_ping_warning_time_;
};

}  // namespace vantaro::control_unit
