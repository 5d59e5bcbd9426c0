#include "hardware/battery_refresher.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace vantaro::control_unit {

BatteryRefresher::BatteryRefresher(std::unique_ptr<gpio::PinWriter> pin, bool activated,
                                   std::chrono::seconds hold_time, std::chrono::seconds do_not_refresh_time,
                                   Clock& clock, StopLatch& latch)
    : logger_("BatteryRefresher"),
      pin_(std::move(pin)),
      activated_(activated),
      hold_time_(hold_time),
      do_not_refresh_time_(do_not_refresh_time),
      clock_(clock),
      latch_(latch) {
    check_settings(activated_, hold_time_, do_not_refresh_time_);
}

void BatteryRefresher::check_settings(bool activated, std::chrono::seconds hold_time,
                                      std::chrono::seconds do_not_refresh_time) {
    if (!activated) return;
    check_hold_time(hold_time);
    check_do_not_refresh_time(do_not_refresh_time);
}

void BatteryRefresher::check_hold_time(std::chrono::seconds hold_time) {
    if (hold_time <= std::chrono::seconds::zero()) {
        throw std::runtime_error(fmt::format("hold_time must be positive integer, given {}", hold_time.count()));
    }
}

void BatteryRefresher::check_do_not_refresh_time(std::chrono::seconds do_not_refresh_time) {
    if (do_not_refresh_time <= std::chrono::seconds::zero()) {
        throw std::runtime_error(
            fmt::format("do_not_refresh_time must be positive integer, given {}", do_not_refresh_time.count()));
    }
}

void BatteryRefresher::start_refresh() {
    if (started_) throw std::logic_error("BatteryRefresher::start_refresh called twice");
    started_ = true;
    if (!activated_) {
        logger_.info("Battery refresh is not activated");
        return;
    }
    logger_.info("Starting battery refresh");
    worker_.emplace("BatteryRefresher", clock_, latch_, [this](Worker& worker) { refresh(worker); });
}

// A stop ends either pause at once; the pin goes LOW before the loop ends, also when the stop came
// during the high phase. A pin error leaves through the worker, which ends the service.
void BatteryRefresher::refresh(Worker& worker) {
    while (!worker.stop_requested()) {
        logger_.info("Writing to pin for battery refresh");
        bool go_on = false;
        try {
            pin_->set_high();
            go_on = worker.pause(hold_time_);
            if (!go_on) logger_.warning("Battery refresh cut short by the stop: driving the pin low");
            pin_->set_low();
        } catch (...) {
            // The level is unknown: one try to leave the pin low before the error ends the service.
            try {
                pin_->set_low();
            } catch (...) {
            }
            throw;
        }
        if (!go_on || !worker.pause(do_not_refresh_time_)) break;
    }
    logger_.info("Stopping battery refresh");
}

}  // namespace vantaro::control_unit
