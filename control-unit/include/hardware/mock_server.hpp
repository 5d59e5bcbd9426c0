#pragma once

#include <atomic>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "hardware/server_base.hpp"

namespace vantaro::control_unit {

// Dry-run server: off after construction, every ping succeeds; on, off and hard_off act whatever the state.
class MockServer final : public ServerBase {
public:
    MockServer(std::string address, Clock& clock, std::stop_token stop = {});

    bool is_on() override;
    bool is_ping_successful() override;
    void on() override;
    void off() override;
    void hard_off() override;
    void hard_restart() override;

private:
    Logger logger_;
    std::string address_;
    std::atomic<bool> on_{false};  // the worker switches it while connection threads read it
    const bool ping_ok_ = true;
    Clock& clock_;
    std::stop_token stop_;  // the service's stop ends the restart's wait
};

}  // namespace vantaro::control_unit
