#include "hardware/server.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/stop_latch.hpp"

namespace vantaro::control_unit {

namespace {

constexpr auto kPingWarningInterval = std::chrono::seconds(10);
// Ping gives up after its 3 s reply wait; one that hangs longer (name resolution) counts as failed.
constexpr auto kPingTimeLimit = std::chrono::seconds(10);
constexpr auto kHardRestartPause = std::chrono::seconds(1);

bool is_control_character(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

Server::Server(ServerParams params, ProcessRunnerBase& runner, Clock& clock, std::stop_token stop)
    : logger_("Server"),
      state_pin_(std::move(params.state_pin)),
      power_pin_(std::move(params.power_pin)),
      button_hold_time_(params.button_hold_time),
      hard_off_hold_time_(params.hard_off_hold_time),
      hostname_(std::move(params.hostname)),
      runner_(runner),
      clock_(clock),
      stop_(std::move(stop)),
      last_ping_warning_time_(clock.now()) {
    check_settings(button_hold_time_, hard_off_hold_time_, hostname_);
}

void Server::check_settings(std::chrono::milliseconds button_hold_time, std::chrono::seconds hard_off_hold_time,
                            const std::string& hostname) {
    check_button_hold_time(button_hold_time);
    check_hard_off_hold_time(hard_off_hold_time);
    check_hostname(hostname);
}

void Server::check_button_hold_time(std::chrono::milliseconds button_hold_time) {
    if (button_hold_time <= std::chrono::milliseconds::zero()) {
        throw std::runtime_error(
            fmt::format("button_hold_time must be positive integer, given {}", button_hold_time.count()));
    }
}

void Server::check_hard_off_hold_time(std::chrono::seconds hard_off_hold_time) {
    if (hard_off_hold_time <= std::chrono::seconds::zero()) {
        throw std::runtime_error(
            fmt::format("hard_off_hold_time must be positive integer, given {}", hard_off_hold_time.count()));
    }
}

void Server::check_hostname(const std::string& hostname) {
    // Every ping would fail, and the server would be force-reset every few minutes.
    if (hostname.empty()) throw std::runtime_error("hostname must not be empty");
    if (std::any_of(hostname.begin(), hostname.end(), is_control_character)) {
        throw std::runtime_error(fmt::format("hostname must not contain control characters, given {:?}", hostname));
    }
}

bool Server::is_on() { return state_pin_->read() == gpio::PinState::HIGH; }

bool Server::is_ping_successful() {
    // The host name is one argument of its own after "--": no shell sees it, ping takes no option from it.
    const ProcessSpec ping{
        .argv = {"/usr/bin/ping", "-c", "1", "-W", "3", "-q", "--", hostname_},
        .out = ProcessOutput::DISCARD,
        .err = ProcessOutput::STDOUT,
        .time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kPingTimeLimit),
    };
    const bool success = runner_.run(ping).exited_with(0);
    if (!success) {
        const auto now = clock_.now();
        auto last = last_ping_warning_time_.load();
        // Of two pings that fail together, only the one whose exchange succeeds warns.
        if (last + kPingWarningInterval < now && last_ping_warning_time_.compare_exchange_strong(last, now)) {
            logger_.warning("Pinging server failed");
        }
    }
    return success;
}

void Server::on() {
    if (!is_on()) {
        check_not_stopping();
        logger_.info("Turning server on");
        press_button(button_hold_time_, "Server button press");
    }
}

void Server::off() {
    if (is_on()) {
        check_not_stopping();
        logger_.info("Turning server off");
        press_button(button_hold_time_, "Server button press");
    }
}

void Server::hard_off() {
    if (is_on()) {
        check_not_stopping();
        logger_.info("Turning server off (hard)");
        press_button(std::chrono::duration_cast<std::chrono::milliseconds>(hard_off_hold_time_),
                     "Server long button press");
    }
}

void Server::hard_restart() {
    logger_.info("Restarting server");
    hard_off();
    // The next start of the service switches the server on if it is still off.
    if (!clock_.sleep_for(kHardRestartPause, stop_)) {
        logger_.warning("Server restart cut short by the stop: the server is not switched on again");
        return;
    }
    on();
}

void Server::check_not_stopping() const {
    if (stop_.stop_requested()) throw ServiceStopping();
}

void Server::press_button(std::chrono::milliseconds duration, std::string_view what) {
    power_pin_->set_high();
    // A process that ended during the press would leave the button held: a stop ends the press instead.
    if (!clock_.sleep_for(duration, stop_)) {
        logger_.warning("{} cut short by the stop: releasing the power button", what);
    }
    try {
        power_pin_->set_low();
    } catch (...) {
        // A button left pressed switches the server off after a few seconds: one more try before the
        // error goes on, whatever that try gives.
        try {
            power_pin_->set_low();
        } catch (const std::exception& again) {
            logger_.error("Releasing the power button failed again: {}", again.what());
        }
        throw;
    }
}

}  // namespace vantaro::control_unit
