#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/stop_latch.hpp"
#include "core/worker.hpp"
#include "hardware/engine_base.hpp"
#include "power/power_manager.hpp"

namespace YAML {
class Node;
}

namespace vantaro::control_unit {

// Records heartbeats from the API and, every 30 s on a worker of its own, escalates a growing
// silence to a server force reset, a roof force reset and a roof force shutdown.
class HeartbeatListener {
public:
    // Reads the heartbeat section and starts the check worker (first check at once).
    HeartbeatListener(std::shared_ptr<EngineBase> engine, std::shared_ptr<PowerManager> power_manager,
                      const YAML::Node& config, Clock& clock, StopLatch& latch);
    ~HeartbeatListener();
    HeartbeatListener(const HeartbeatListener&) = delete;
    HeartbeatListener& operator=(const HeartbeatListener&) = delete;

    void heartbeat();
    Clock::time_point last_heartbeat() const;

    // One check of the silence; the worker calls it every 30 s.
    void check_heartbeat();

private:
    void listen(Worker& worker);
    // Reads one limit: negative, or longer than the clock can represent, is a start-up error.
    static Clock::duration read_limit(const YAML::Node& config, const char* key);
    // Whether the last heartbeat is still `seen`; a flag set for a silence that has meanwhile ended is
    // cleared again.
    bool still_silent(Clock::time_point seen, std::atomic<bool>* flag);

    Logger logger_;
    std::shared_ptr<EngineBase> engine_;
    std::shared_ptr<PowerManager> power_manager_;
    Clock& clock_;
    // In the clock's own resolution, so that comparing them with a silence cannot overflow.
    const Clock::duration timeout_server_restart_;
    const Clock::duration timeout_roof_restart_;
    const Clock::duration timeout_roof_shutdown_;
    std::atomic<Clock::time_point> last_heartbeat_;
    // Set once the request has been made for the current silence; a heartbeat clears them.
    std::atomic<bool> server_restart_scheduled_{false};
    std::atomic<bool> roof_restart_scheduled_{false};
    // Last, and reset first by the destructor: the check in progress uses everything above.
    std::optional<Worker> worker_;
};

}  // namespace vantaro::control_unit
