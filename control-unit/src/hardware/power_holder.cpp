#include "hardware/power_holder.hpp"

#include <exception>
#include <utility>

#include <pigpiod_if2.h>

#include "core/logger.hpp"
#include "core/misc.hpp"

namespace vantaro::control_unit::gpio {

namespace {
void log_release_failure(const char* what) noexcept {
    try {
        Logger("PowerHolder").critical("Cannot release power hold: {}", what);
    } catch (...) {
    }
}
}  // namespace

PowerHolder::PowerHolder(std::shared_ptr<GPIOBase> gpio, uint8_t pin, bool active_low, PinState hold_value)
    : BasePin(std::move(gpio), pin, active_low), hold_value_(hold_value) {
    ENSURE(gpio_->pin_mode(pin) == PI_INPUT, "Pin {} is expected to be in input mode.", int{pin});
}

void PowerHolder::hold() {
    detail::set_mode_or_throw(*gpio_, pin_, PI_OUTPUT, "output");
    const auto level = static_cast<uint8_t>(apply_active_low(hold_value_, active_low_));
    try {
        detail::write_level_or_throw(*gpio_, pin_, level);
    } catch (const GPIOError&) {
        // The roof is switched off right after a hold, so the caller must learn of it; and an
        // output at an unknown level is worse than the input the line normally is.
        gpio_->set_pin_mode(pin_, PI_INPUT);
        throw;
    }
}

void PowerHolder::release() { detail::set_mode_or_throw(*gpio_, pin_, PI_INPUT, "input"); }

std::unique_lock<std::recursive_mutex> PowerHolder::lock_gpio() { return gpio_->lock(); }

PowerHoldGuard::PowerHoldGuard(std::shared_ptr<PowerHolderBase>&& holder)
    : holder_(std::move(holder)), lock_(holder_->lock_gpio()) {
    holder_->hold();
}

PowerHoldGuard::~PowerHoldGuard() {
    // The guard may end while another exception unwinds the roof restart: nothing may escape.
    try {
        holder_->release();
    } catch (const std::exception& error) {
        log_release_failure(error.what());
    } catch (...) {
        log_release_failure("unknown error");
    }
}

}  // namespace vantaro::control_unit::gpio
