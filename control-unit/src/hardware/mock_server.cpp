/*
 * Mock server that tracks power in on_ and answers pings from ping_ok_, which nothing in this file
 * changes. on sets on_, while off and hard_off clear it. hard_restart clears on_, pauses 100 ms
 * through the injected clock with stop_, and then sets it again. The address is only logged.
 */
#include "hardware/mock_server.hpp"

#include <utility>

namespace vantaro::control_unit {

MockServer::MockServer(std::string address, Clock& clock, std::stop_token stop)
    : logger_("MockServer"), address_(std::move(address)), clock_(clock), stop_(std::move(stop)) {
    logger_.info("MockServer initialized for address {}", address_);
}

bool MockServer::is_on() {
    const bool on = on_;
    logger_.debug("MOCK: Server::is_on() -> {}", on);
    return on;
}

bool MockServer::is_ping_successful() {
    logger_.debug("MOCK: Server::is_ping_successful() -> {}", ping_ok_);
    return ping_ok_;
}

void MockServer::on() {
    logger_.debug("MOCK: Server::on()");
    on_ = true;
}

void MockServer::off() {
    logger_.debug("MOCK: Server::off()");
    on_ = false;
}

void MockServer::hard_off() {
    logger_.debug("MOCK: Server::hard_off()");
    on_ = false;
}

void MockServer::hard_restart() {
    logger_.debug("MOCK: Server::hard_restart()");
    on_ = false;
    clock_.sleep_for(std::chrono::milliseconds(100), stop_);
    on_ = true;
}

}  // namespace vantaro::control_unit
