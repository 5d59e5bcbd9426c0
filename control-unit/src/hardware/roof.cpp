#include "hardware/roof.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/stop_latch.hpp"

namespace vantaro::control_unit {

Roof::Roof(std::unique_ptr<gpio::PinWriter> pin, std::chrono::seconds restart_unplug_time,
           std::shared_ptr<gpio::PowerHolderBase> power_holder, Clock& clock, std::stop_token stop)
    : logger_("Roof"),
      pin_(std::move(pin)),
      restart_unplug_time_(restart_unplug_time),
      power_holder_(std::move(power_holder)),
      clock_(clock),
      stop_(std::move(stop)) {
    check_unplug_time(restart_unplug_time_);
}

void Roof::check_unplug_time(std::chrono::seconds restart_unplug_time) {
    if (restart_unplug_time <= std::chrono::seconds::zero()) {
        throw std::runtime_error(fmt::format("restart_unplug_time must be grater than zero, given `{}` s",
                                             restart_unplug_time.count()));
    }
}

void Roof::power_off() {
    logger_.info("Powering off roof");
    pin_->set_low();
}

void Roof::power_on() {
    logger_.info("Powering on roof");
    pin_->set_high();
}

void Roof::restart() {
    if (stop_.stop_requested()) throw ServiceStopping();
    logger_.info("Restarting roof");
    // The roof feeds the unit: hold our own power, and keep every other thread off the GPIO, until the
    // roof is on again. The guard releases both on every exit.
    gpio::PowerHoldGuard guard{std::shared_ptr(power_holder_)};
    // Asked again once the GPIO lock is ours: a stop that came while we waited for it cuts nothing yet.
    if (stop_.stop_requested()) throw ServiceStopping();
    power_off();
    // A process that ended here would leave the roof off and the line held, and the next start would
    // refuse the line: a stop ends the wait instead, and the roof comes back on before the guard goes.
    if (!clock_.sleep_for(restart_unplug_time_, stop_)) {
        logger_.warning(
            "Roof restart cut short by the stop: powering the roof on and releasing the remote-control line");
    }
    power_on();
}

}  // namespace vantaro::control_unit
