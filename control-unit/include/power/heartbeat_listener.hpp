#pragma once

#include <atomic>
#include <chrono>
#include <memory>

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
};

}  // namespace vantaro::control_unit
