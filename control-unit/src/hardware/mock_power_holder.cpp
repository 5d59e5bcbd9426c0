/*
 * Mock power holder whose hold and release only set or clear held_ and log. lock_gpio logs and
 * returns a lock on its own recursive mutex, so repeated calls on one thread do not deadlock.
 */
#include "hardware/mock_power_holder.hpp"

namespace vantaro::control_unit::gpio {

MockPowerHolder::MockPowerHolder() : logger_("MockPowerHolder") { logger_.info("MockPowerHolder initialized"); }

void MockPowerHolder::hold() {
    logger_.debug("MOCK: PowerHolder::hold()");
    held_ = true;
}

void MockPowerHolder::release() {
    logger_.debug("MOCK: PowerHolder::release()");
    held_ = false;
}

std::unique_lock<std::recursive_mutex> MockPowerHolder::lock_gpio() {
    logger_.debug("MOCK: PowerHolder::lock_gpio()");
    return std::unique_lock(mutex_);
}

}  // namespace vantaro::control_unit::gpio
