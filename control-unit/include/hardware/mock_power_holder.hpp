#pragma once

#include <atomic>

#include "core/logger.hpp"
#include "hardware/power_holder.hpp"

namespace vantaro::control_unit::gpio {

// Logs each call; its lock is its own and blocks nothing else.
class MockPowerHolder : public PowerHolderBase {
public:
    MockPowerHolder();

    void hold() override;
    void release() override;
    std::unique_lock<std::recursive_mutex> lock_gpio() override;

private:
    Logger logger_;
    std::recursive_mutex mutex_;
    std::atomic<bool> held_{false};  // the supervision worker and API threads may hold and release
};

}  // namespace vantaro::control_unit::gpio
