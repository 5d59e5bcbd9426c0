/*
 * Supervises the server's and the roof's power from one worker. Each pass of run_pass tries, in
 * priority order, a due roof reset, a shutdown of the unit, a pending server force reset and then
 * the server state machine, and the first step that acts ends the pass. Other threads schedule
 * actions and request states under mutex_; a pass copies what it needs under that lock, drives
 * devices without it, and writes the result back. The recorded server state moves among OFF,
 * BOOTING, ON and SHUTTING_DOWN, and its state_time drives the timeouts. start() launches the
 * worker once, and update_server_and_roof runs a single pass on the caller's thread.
 */
#include "power/power_manager.hpp"

#include <stdexcept>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "core/setting.hpp"

namespace vantaro::control_unit {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Elapsed times and settings appear in messages as seconds with their fraction (61.25, 300).
double in_seconds(Clock::duration length) { return std::chrono::duration<double>(length).count(); }

}  // namespace

// Each name_of returns an empty view only for a value outside its listed enumerators.
std::string_view name_of(ExtendedServerState value) {
    switch (value) {
        case ExtendedServerState::OFF: return "OFF";
        case ExtendedServerState::ON: return "ON";
        case ExtendedServerState::BOOTING: return "BOOTING";
        case ExtendedServerState::SHUTTING_DOWN: return "SHUTTING_DOWN";
    }
    return "";
}

std::string_view name_of(ServerState value) {
    switch (value) {
        case ServerState::OFF: return "OFF";
        case ServerState::ON: return "ON";
    }
    return "";
}

std::string_view name_of(ServerAction value) {
    switch (value) {
        case ServerAction::NONE: return "NONE";
        case ServerAction::FORCE_RESET: return "FORCE_RESET";
    }
    return "";
}

std::string_view name_of(RoofAction value) {
    switch (value) {
        case RoofAction::NONE: return "NONE";
        case RoofAction::RESET: return "RESET";
        case RoofAction::FORCE_SHUTDOWN: return "FORCE_SHUTDOWN";
        case RoofAction::FORCE_RESET: return "FORCE_RESET";
    }
    return "";
}

// Reads the three settings from their config sections. A negative value throws ConfigError naming
// it, and zero is accepted.
PowerManager::PowerManagerSettings::PowerManagerSettings(const YAML::Node& config) {
    // An int of seconds always fits milliseconds' 64-bit count, so the conversion cannot wrap.
    const int state_change_timeout_s = setting<int>(config, "server", "state_change_timeout_s");
    if (state_change_timeout_s < 0) {
        throw ConfigError("server.state_change_timeout_s", fmt::format(
            "server state_change_timeout_s must be non-negative integer, given `{}` sec", state_change_timeout_s));
    }
    state_change_timeout = seconds(state_change_timeout_s);

    const int pin_state_response_ms = setting<int>(config, "server", "pin_state_response_ms");
    if (pin_state_response_ms < 0) {
        throw ConfigError("server.pin_state_response_ms", fmt::format(
            "server pin_state_response_ms must be non-negative integer, given `{}` msec", pin_state_response_ms));
    }
    pin_state_response = milliseconds(pin_state_response_ms);

    const int restart_timeout_sec = setting<int>(config, "remote_control", "restart_timeout_sec");
    if (restart_timeout_sec < 0) {
        throw ConfigError("remote_control.restart_timeout_sec",
                          fmt::format("remote_control restart_timeout_sec must be non-negative number, given `{}` sec",
                                      static_cast<double>(restart_timeout_sec)));
    }
    restart_timeout = seconds(restart_timeout_sec);
}

PowerManager::PowerManager(const PowerManagerParams& params)
    : logger_("PowerManager"),
      engine_(params.engine),
      roof_(params.roof),
      server_(params.server),
      power_holder_(params.power_holder),
      settings_(params.settings),
      power_off_command_(params.power_off_command),
      camera_power_(params.camera_power),
      clock_(params.clock),
      latch_(params.latch) {
    // Links the service's stop to stop_, whose token ends the pauses of passes run through
    // update_server_and_roof.
    latch_link_.emplace(latch_.token(), std::function<void()>([this] { stop_.request_stop(); }));
    const bool on = server_->is_on();
    const auto now = clock_.now();
    // A server that is already powered at start counts as BOOTING, so it must answer a ping before
    // it is taken as ON.
    server_status_.state = on ? ExtendedServerState::BOOTING : ExtendedServerState::OFF;
    server_status_.state_time = now;
}

PowerManager::~PowerManager() {
    // Requested first, so that a pause on stop_'s token returns before the join waits for it.
    stop_.request_stop();
    // Joined here, not in member order: the pass in progress uses the lock and the handles.
    worker_.reset();
}

void PowerManager::start() {
    // A second call throws instead of replacing a running worker.
    if (worker_) throw std::logic_error("PowerManager::start called twice");
    worker_.emplace("PowerManager", clock_, latch_, [this](Worker& worker) { supervise(worker); });
}

void PowerManager::schedule_server_force_reset() {
    logger_.info("server force-reboot has been scheduled");
    std::lock_guard lock(mutex_);
    // Unlike the roof schedulers, this neither checks for a repeat nor records a time.
    // update_server_force_reset acts on it at the next pass that gets past the roof and shutdown
    // steps.
    server_status_.action = ServerAction::FORCE_RESET;
}

void PowerManager::schedule_roof_force_reset() {
    std::lock_guard lock(mutex_);
    if (roof_status_.action == RoofAction::FORCE_RESET) {
        logger_.info("roof force-reset already scheduled, doing nothing");
        return;
    }
    // Replaces a pending RESET or FORCE_SHUTDOWN, since a force reset takes precedence over both.
    roof_status_.action = RoofAction::FORCE_RESET;
    roof_status_.action_time = clock_.now();
    logger_.info("roof force-reset has been scheduled");
}

void PowerManager::schedule_roof_shutdown() {
    std::lock_guard lock(mutex_);
    // Both requests go off: update_server takes the server down, and once it reads OFF,
    // update_shutdown powers the unit off unless the engine is on.
    server_status_.requested = ServerState::OFF;
    roof_status_.requested = RoofState::OFF;
    logger_.info("roof shutdown has been scheduled");
}

void PowerManager::schedule_roof_force_shutdown() {
    std::lock_guard lock(mutex_);
    if (roof_status_.action == RoofAction::FORCE_RESET) {
        logger_.info("roof force-shutdown not scheduled, higher priority roof force-reset already scheduled");
        return;
    }
    if (roof_status_.action == RoofAction::FORCE_SHUTDOWN) {
        logger_.info("roof force-shutdown already scheduled, doing nothing");
        return;
    }
    roof_status_.action = RoofAction::FORCE_SHUTDOWN;
    roof_status_.action_time = clock_.now();
    logger_.info("roof force-shutdown has been scheduled");
}

// Counts as on only when the power pin reads on and the ping also answers.
bool PowerManager::is_server_on() { return server_->is_on() && server_->is_ping_successful(); }

bool PowerManager::is_engine_on() { return engine_->is_engine_on(); }

ExtendedServerState PowerManager::get_server_state() const {
    std::lock_guard lock(mutex_);
    return server_status_.state;
}

ServerState PowerManager::get_requested_server_state() const {
    std::lock_guard lock(mutex_);
    return server_status_.requested;
}

RoofState PowerManager::get_requested_roof_state() const {
    std::lock_guard lock(mutex_);
    return roof_status_.requested;
}

ServerAction PowerManager::get_server_action() const {
    std::lock_guard lock(mutex_);
    return server_status_.action;
}

RoofAction PowerManager::get_roof_action() const {
    std::lock_guard lock(mutex_);
    return roof_status_.action;
}

PowerManager::Snapshot PowerManager::snapshot() const {
    std::lock_guard lock(mutex_);
    // All five values come from one hold of the lock, so they describe one moment.
    return {server_status_.state, server_status_.requested, server_status_.action, roof_status_.requested,
            roof_status_.action};
}

void PowerManager::set_requested_server_state(ServerState state) {
    std::lock_guard lock(mutex_);
    logger_.debug("requested server state: {}", state);
    server_status_.requested = state;
}

// Runs one pass on the caller's thread. Its pauses end on stop_'s token instead of a worker's.
void PowerManager::update_server_and_roof() { run_pass(nullptr); }

void PowerManager::supervise(Worker& worker) {
    // The stop also comes from the latch (a completed power-off requests it), which ends the loop quietly,
    // also when it keeps a device action of the pass from beginning.
    while (!worker.stop_requested()) {
        try {
            run_pass(&worker);
        } catch (const ServiceStopping&) {
            // A ServiceStopping without the latch's stop goes on to the worker.
            if (latch_.requested()) return;
            throw;
        }
    }
}

// Each step returns true when it acted or paused, which ends the pass. update_server answers true
// for all four server states, so the throw below is reached only for a state outside them.
void PowerManager::run_pass(Worker* worker) {
    if (update_roof(worker)) return;
    if (update_shutdown()) return;
    if (update_server_force_reset(worker)) return;
    if (update_server(worker)) return;
    throw std::runtime_error(
        "update_server_and_roof function encountered conditions, which do not fit any of implemented cases: " +
        status_string());
}

std::string PowerManager::status_string() {
    // The pin is read before the lock is taken, so the message pairs it with the status as found a
    // moment later.
    const bool on = server_->is_on();
    std::lock_guard lock(mutex_);
    return fmt::format(
        "server_on `{}`, extended_server_state `{}`, requested_server_state `{}`, server_reset_scheduled `{}`, "
        "roof_reset_scheduled `{}`",
        on, server_status_.state, server_status_.requested, server_status_.action, roof_status_.action);
}

// The unit's power is held before the roof goes off, and the power-off command runs last.
void PowerManager::shutdown() {
    power_holder_->hold();
    roof_->power_off();
    power_off_command_->execute();
}

// Callers ignore whether the pause was cut short; the next loop test sees the stop.
bool PowerManager::pause(Worker* worker, milliseconds length) {
    if (worker != nullptr) return worker->pause(length);
    return clock_.sleep_for(length, stop_.get_token());
}

bool PowerManager::update_roof(Worker* worker) {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        const auto action = roof_status_.action;
        // A RESET waits until the server is OFF or a server force reset is pending. A FORCE_RESET
        // is due at once.
        due = (action == RoofAction::RESET &&
               (server_status_.state == ExtendedServerState::OFF || server_status_.action == ServerAction::FORCE_RESET)) ||
              action == RoofAction::FORCE_RESET;
    }
    if (due) {
        // After the roof restart, the server is recorded as BOOTING from now, and a pending server
        // force reset is cleared along with the roof action.
        roof_->restart();
        {
            std::lock_guard lock(mutex_);
            const auto now = clock_.now();
            roof_status_.action = RoofAction::NONE;
            roof_status_.action_time = now;
            server_status_.action = ServerAction::NONE;
            server_status_.state = ExtendedServerState::BOOTING;
            server_status_.state_time = now;
            logger_.info("Server state changed to BOOTING.");
            // A roof shutdown accepted meanwhile keeps the server requested off, so that it still happens.
            if (roof_status_.requested == RoofState::ON) set_requested_server_state(ServerState::ON);
        }
        // Waits pin_state_response before the next pass reads the server's pin.
        pause(worker, settings_.pin_state_response);
        return true;
    }

    std::lock_guard lock(mutex_);
    // What follows concerns only a RESET that is still waiting for the server to go off.
    if (roof_status_.action != RoofAction::RESET || server_status_.state == ExtendedServerState::OFF) return false;
    const auto now = clock_.now();
    const auto elapsed = now - roof_status_.action_time;
    // Example with restart_timeout 300 s: a RESET taken at 0 s whose server is still not OFF at a
    // pass after 300 s becomes a FORCE_RESET, which the next pass carries out.
    if (elapsed > settings_.restart_timeout) {
        logger_.error("roof reset failed for `{}` s, timeout `{}` s, roof force-reset scheduled", in_seconds(elapsed),
                      in_seconds(settings_.restart_timeout));
        roof_status_.action = RoofAction::FORCE_RESET;
        roof_status_.action_time = now;
        return true;
    }
    if (server_status_.requested != ServerState::OFF) {
        logger_.info("Starting roof reset sequence by requesting server state OFF");
        // Begins the graceful path: update_server shuts the server down, and once it is OFF the
        // RESET above becomes due.
        set_requested_server_state(ServerState::OFF);
        return true;
    }
    // The server is already requested off, so the pass falls through and update_server drives that
    // shutdown.
    return false;
}

bool PowerManager::update_shutdown() {
    bool graceful = false;
    bool forced = false;
    {
        std::lock_guard lock(mutex_);
        // A graceful shutdown waits until the server reads OFF and yields to a running engine. A
        // FORCE_SHUTDOWN acts at once, whatever the server and the engine.
        graceful = roof_status_.requested == RoofState::OFF && server_status_.state == ExtendedServerState::OFF;
        forced = roof_status_.action == RoofAction::FORCE_SHUTDOWN;
    }
    if (graceful) {
        if (engine_->is_engine_on()) {
            logger_.info("Cancelling shutdown due to engine on");
            std::lock_guard lock(mutex_);
            // Requesting both on again lets update_server boot the server on the following passes.
            server_status_.requested = ServerState::ON;
            roof_status_.requested = RoofState::ON;
            return true;
        }
        power_off_unit();
        return true;
    }
    if (forced) {
        power_off_unit();
        return true;
    }
    return false;
}

void PowerManager::power_off_unit() {
    shutdown();
    // A power-off that comes back without the service stopping leaves the roof off with the line held,
    // where the engine sense reads the hold level as "engine on": running the sequence again would
    // decide on a false reading, so the service ends instead.
    if (!latch_.requested()) {
        throw std::runtime_error("the power-off command returned without ending the service; "
                                 "the unit's power stays held and the roof off");
    }
}

bool PowerManager::update_server_force_reset(Worker* worker) {
    {
        std::lock_guard lock(mutex_);
        if (server_status_.action != ServerAction::FORCE_RESET) return false;
    }
    // The camera power is restarted before the server when it is set. Without it, only the server
    // restarts.
    if (camera_power_) {
        camera_power_->restart();
    } else {
        logger_.warning("cam_power not set, skipping camera restart before server restart");
    }
    server_->hard_restart();
    {
        std::lock_guard lock(mutex_);
        server_status_.action = ServerAction::NONE;
        server_status_.state = ExtendedServerState::BOOTING;
        // A roof shutdown accepted meanwhile keeps the server requested off, so that it still happens.
        if (roof_status_.requested == RoofState::ON) set_requested_server_state(ServerState::ON);
        server_status_.state_time = clock_.now();
    }
    logger_.info("Server state changed to BOOTING.");
    pause(worker, settings_.pin_state_response);
    return true;
}

bool PowerManager::update_server(Worker* worker) {
    // The pin is read once, before the lock. The first three checks bring the recorded state in
    // line with it, and each correction ends the pass so that the next pass acts on the new state.
    const bool on = server_->is_on();
    ServerStatus seen;
    {
        std::lock_guard lock(mutex_);
        auto& status = server_status_;
        if (status.state == ExtendedServerState::ON && !on) {
            status.state = ExtendedServerState::OFF;
            status.state_time = clock_.now();
            logger_.warning("Unexpected server state change ON => OFF");
            return true;
        }
        if (status.state == ExtendedServerState::BOOTING && !on) {
            status.state = ExtendedServerState::OFF;
            status.state_time = clock_.now();
            logger_.warning("Unexpected server state change BOOTING => OFF");
            return true;
        }
        if (status.state == ExtendedServerState::OFF && on) {
            logger_.warning("Unexpected server state change OFF => BOOTING");
            status.state = ExtendedServerState::BOOTING;
            status.state_time = clock_.now();
            return true;
        }
        // Devices are driven from this copy with the lock released, and each write back takes the
        // lock again.
        seen = status;
    }

    switch (seen.state) {
        case ExtendedServerState::OFF:
            if (seen.requested == ServerState::OFF) {
                pause(worker, settings_.idle_sleep);
                return true;
            }
            server_->on();
            {
                std::lock_guard lock(mutex_);
                server_status_.state = ExtendedServerState::BOOTING;
                server_status_.state_time = clock_.now();
            }
            logger_.info("Server state changed OFF => BOOTING.");
            pause(worker, settings_.pin_state_response);
            return true;

        case ExtendedServerState::ON: {
            if (seen.requested == ServerState::OFF) {
                // No pause follows: the next pass goes straight to the SHUTTING_DOWN checks.
                server_->off();
                {
                    std::lock_guard lock(mutex_);
                    server_status_.state = ExtendedServerState::SHUTTING_DOWN;
                    server_status_.state_time = clock_.now();
                }
                logger_.info("Server state changed ON => SHUTTING_DOWN.");
                return true;
            }
            if (server_->is_ping_successful()) {
                std::lock_guard lock(mutex_);
                server_status_.last_ping_time = clock_.now();
            } else {
                // last_ping_time is set on entering ON and on each answered ping, so this counts
                // from the later of the two. Example with ping_force_reset_after 60 s: a ping last
                // answered at 100 s leads to a force reset at the first unanswered pass at or
                // after 160 s.
                const auto silence = clock_.now() - seen.last_ping_time;
                if (silence >= settings_.ping_force_reset_after) {
                    logger_.error("Server is not responding to ping for `{}` s, Scheduling its force reset.",
                                  in_seconds(silence));
                    std::lock_guard lock(mutex_);
                    server_status_.action = ServerAction::FORCE_RESET;
                    return true;
                }
                if (silence > settings_.ping_warning_after) {
                    logger_.warning(
                        "Server is not responding to ping for `{}` s, its state is ON and its requested state is ON",
                        in_seconds(silence));
                }
            }
            pause(worker, settings_.idle_sleep);
            return true;
        }

        case ExtendedServerState::BOOTING: {
            // A server that hangs while booting never reaches ON; a shutdown asked meanwhile must not wait
            // for it, or the boot limits would restart it for ever and the unit never power off.
            if (seen.requested == ServerState::OFF) {
                server_->off();
                {
                    std::lock_guard lock(mutex_);
                    server_status_.state = ExtendedServerState::SHUTTING_DOWN;
                    server_status_.state_time = clock_.now();
                }
                logger_.info("Server state changed BOOTING => SHUTTING_DOWN.");
                return true;
            }
            // A single answered ping is enough to count the boot as finished.
            if (server_->is_ping_successful()) {
                logger_.info("server state changed BOOTING => ON");
                std::lock_guard lock(mutex_);
                const auto now = clock_.now();
                server_status_.last_ping_time = now;
                server_status_.state = ExtendedServerState::ON;
                server_status_.state_time = now;
                return true;
            }
            const auto booting_for = clock_.now() - seen.state_time;
            // Both limits apply only past state_change_timeout. For example, with
            // state_change_timeout 120 s and boot_force_restart_after 60 s, the restart comes at
            // the first pass after 120 s.
            if (booting_for > settings_.state_change_timeout) {
                if (booting_for >= settings_.boot_force_restart_after) {
                    logger_.error("Server is booting for {}s, scheduling its force restart.", in_seconds(booting_for));
                    std::lock_guard lock(mutex_);
                    // The next pass carries this out in update_server_force_reset.
                    server_status_.action = ServerAction::FORCE_RESET;
                    return true;
                }
                if (booting_for > settings_.boot_warning_after) {
                    logger_.warning("Server is booting for {}s.", in_seconds(booting_for));
                }
            }
            pause(worker, settings_.boot_poll_interval);
            return true;
        }

        case ExtendedServerState::SHUTTING_DOWN: {
            // SHUTTING_DOWN ends only when the pin reads off; no ping is involved.
            if (!on) {
                logger_.info("server state changed SHUTTING_DOWN => OFF");
                std::lock_guard lock(mutex_);
                server_status_.state = ExtendedServerState::OFF;
                server_status_.state_time = clock_.now();
                return true;
            }
            const auto shutting_down_for = clock_.now() - seen.state_time;
            // state_time is not renewed after hard_off, so each later pass that reaches here
            // powers the server off hard again until the pin reads off.
            if (shutting_down_for > settings_.state_change_timeout) {
                logger_.critical(
                    "server shut down failed, server not completely turned off for `{}` s, powering it off (hard)",
                    in_seconds(shutting_down_for));
                server_->hard_off();
                pause(worker, settings_.pin_state_response);
                return true;
            }
            pause(worker, settings_.shutdown_poll_interval);
            return true;
        }
    }
    // Reached only for a state outside the four handled above.
    return false;
}

}  // namespace vantaro::control_unit
