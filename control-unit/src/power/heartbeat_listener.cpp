/*
 * Watches for silence between heartbeat() calls and escalates through the PowerManager, from a
 * worker that runs a check every 30 seconds until it is stopped. The heartbeat time and the two
 * scheduled flags are atomics shared by heartbeat() callers and that worker. Each flag lets its
 * restart step be requested once per silence, and heartbeat() clears both. Before scheduling, a
 * check re-reads the heartbeat time, so a heartbeat that arrives during the check cancels its
 * request.
 */
#include "power/heartbeat_listener.hpp"

#include <stdexcept>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "core/setting.hpp"

namespace vantaro::control_unit {

namespace {

// Checks run this far apart, so a step is taken up to one period, plus the engine query, after its
// limit is passed.
constexpr auto kCheckPeriod = std::chrono::seconds(30);
// The longest limit whose comparison with a silence stays within the clock's count.
constexpr auto kMaxLimitMinutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::duration::max()).count();

long long whole_seconds(Clock::duration silence) {
    return std::chrono::duration_cast<std::chrono::seconds>(silence).count();
}

}  // namespace

HeartbeatListener::HeartbeatListener(std::shared_ptr<EngineBase> engine, std::shared_ptr<PowerManager> power_manager,
                                     const YAML::Node& config, Clock& clock, StopLatch& latch)
    : logger_("HeartbeatListener"),
      engine_(std::move(engine)),
      power_manager_(std::move(power_manager)),
      clock_(clock),
      timeout_server_restart_(read_limit(config, "timeout_server_restart_mins")),
      timeout_roof_restart_(read_limit(config, "timeout_roof_restart_mins")),
      timeout_roof_shutdown_(read_limit(config, "timeout_roof_shutdown_mins")),
      last_heartbeat_(clock_.now()) {
    // Started last, after every member is set, because listen begins at once on the worker thread.
    worker_.emplace("HeartbeatListener", clock_, latch, [this](Worker& worker) { listen(worker); });
}

HeartbeatListener::~HeartbeatListener() {
    // Joined here, not in member order: the check in progress uses the handles and the flags.
    worker_.reset();
}

// A negative or over-large value throws ConfigError. Zero is accepted and makes that step due at
// the first check where its other conditions hold.
Clock::duration HeartbeatListener::read_limit(const YAML::Node& config, const char* key) {
    const int minutes = setting<int>(config, "heartbeat", key);
    if (minutes < 0) {
        throw ConfigError(fmt::format("heartbeat.{}", key),
                          fmt::format("heartbeat {} must be non-negative integer, given `{}` min", key, minutes));
    }
    if (minutes > kMaxLimitMinutes) {
        throw ConfigError(fmt::format("heartbeat.{}", key),
                          fmt::format("heartbeat {} must be at most {} min, given `{}` min", key, kMaxLimitMinutes,
                                      minutes));
    }
    return std::chrono::minutes(minutes);
}

// The time is stored before the flags are cleared, so a check that claims a flag after the clear
// sees the new time in still_silent and drops its claim.
void HeartbeatListener::heartbeat() {
    last_heartbeat_.store(clock_.now());
    server_restart_scheduled_.store(false);
    roof_restart_scheduled_.store(false);
}

Clock::time_point HeartbeatListener::last_heartbeat() const { return last_heartbeat_.load(); }

void HeartbeatListener::listen(Worker& worker) {
    while (!worker.stop_requested()) {
        check_heartbeat();
        if (!worker.pause(kCheckPeriod)) break;
    }
}

// True when no heartbeat has arrived since `seen` was read. On false it also clears the flag this
// check claimed, if any.
bool HeartbeatListener::still_silent(Clock::time_point seen, std::atomic<bool>* flag) {
    if (last_heartbeat_.load() == seen) return true;
    // The heartbeat may have cleared the flag before it was set above; the new silence starts clear.
    if (flag != nullptr) flag->store(false);
    return false;
}

void HeartbeatListener::check_heartbeat() {
    const auto seen = last_heartbeat_.load();
    auto silence = clock_.now() - seen;
    // Example with limits 10, 20 and 60 min and the engine on: the first check past 10 min
    // schedules the server restart, later checks below 20 min find its flag set, and the first
    // check past 20 min schedules the roof restart. A server limit at or above the roof limit
    // leaves no server step at all.
    const bool server_step = !server_restart_scheduled_.load() && timeout_server_restart_ <= silence &&
                             silence < timeout_roof_restart_;
    const bool roof_step = !server_step && !roof_restart_scheduled_.load() && silence >= timeout_roof_restart_;

    // The engine query can wait a whole roof unplug time on the GPIO lock; a heartbeat that arrives
    // meanwhile ends the silence this check is about, and nothing is requested for it.
    bool silence_holds = true;
    if (server_step || roof_step) {
        const bool engine_on = engine_->is_engine_on();
        if (engine_on) {
            auto& flag = server_step ? server_restart_scheduled_ : roof_restart_scheduled_;
            bool expected = false;
            // Only the check that turns the flag from false to true schedules its step.
            const bool claimed = flag.compare_exchange_strong(expected, true);
            silence_holds = still_silent(seen, claimed ? &flag : nullptr);
            if (silence_holds && claimed) {
                if (server_step) {
                    logger_.error("Heartbeat is dead for {} -> scheduling server force restart.", whole_seconds(silence));
                    power_manager_->schedule_server_force_reset();
                } else {
                    logger_.error("Heartbeat is dead for {} -> scheduling roof force restart.", whole_seconds(silence));
                    power_manager_->schedule_roof_force_reset();
                }
            }
        } else {
            // With the engine off, either step becomes a roof force shutdown. No flag guards it,
            // so it is asked again on each check.
            silence_holds = still_silent(seen, nullptr);
            if (silence_holds) {
                logger_.error("Heartbeat is dead for {} and engine is off -> scheduling roof force shutdown.",
                              whole_seconds(silence));
                power_manager_->schedule_roof_force_shutdown();
            }
        }
    }

    // Checked on every pass past the limit, whether or not a step ran above.
    if (silence_holds && silence >= timeout_roof_shutdown_) {
        logger_.error(
            "Heartbeat is dead for {} -> scheduling roof force shutdown, after this long manual intervention is needed.",
            whole_seconds(silence));
        power_manager_->schedule_roof_force_shutdown();
    }

    // A heartbeat heard mid-check is logged with the silence since that heartbeat.
    if (!silence_holds) silence = clock_.now() - last_heartbeat_.load();
    logger_.info("Last heartbeat was heard {} s ago", whole_seconds(silence));
}

}  // namespace vantaro::control_unit
