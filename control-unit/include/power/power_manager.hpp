#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/stop_latch.hpp"
#include "core/worker.hpp"
#include "hardware/camera_power_base.hpp"
#include "hardware/engine_base.hpp"
#include "hardware/power_holder.hpp"
#include "hardware/power_off_command.hpp"
#include "hardware/roof_base.hpp"
#include "hardware/server_base.hpp"

namespace YAML {
class Node;
}

namespace vantaro::control_unit {

// Values are fixed: metrics and texts depend on them.
enum class ExtendedServerState : int { OFF = 0, ON = 1, BOOTING = 2, SHUTTING_DOWN = 3 };
enum class ServerState : int { OFF = 0, ON = 1 };
enum class RoofState : int { OFF = 0, ON = 1 };
enum class ServerAction : int { NONE = 0, FORCE_RESET = 1 };
// Among roof actions FORCE_RESET goes before FORCE_SHUTDOWN, which goes before RESET.
enum class RoofAction : int { NONE = 0, RESET = 1, FORCE_SHUTDOWN = 2, FORCE_RESET = 3 };

// The name of a value as the texts and logs write it; empty for a value outside the enumeration.
std::string_view name_of(ExtendedServerState value);
std::string_view name_of(ServerState value);
std::string_view name_of(ServerAction value);
std::string_view name_of(RoofAction value);

// Supervises the server's and the roof's power. API handlers and the heartbeat listener only record
// requests here; the supervision worker carries them out, one pass after another.
class PowerManager {
public:
    struct PowerManagerSettings {
        std::chrono::milliseconds state_change_timeout{0};
        std::chrono::milliseconds pin_state_response{0};
        std::chrono::milliseconds ping_warning_after{std::chrono::seconds(60)};
        std::chrono::milliseconds ping_force_reset_after{std::chrono::seconds(240)};
        std::chrono::milliseconds boot_warning_after{std::chrono::seconds(120)};
        std::chrono::milliseconds boot_force_restart_after{std::chrono::seconds(300)};
        std::chrono::milliseconds boot_poll_interval{std::chrono::seconds(10)};
        std::chrono::milliseconds shutdown_poll_interval{std::chrono::seconds(10)};
        std::chrono::milliseconds restart_timeout{0};
        std::chrono::milliseconds idle_sleep{std::chrono::seconds(1)};

        PowerManagerSettings() = default;
        // Reads server.state_change_timeout_s, server.pin_state_response_ms, remote_control.restart_timeout_sec.
        explicit PowerManagerSettings(const YAML::Node& config);
    };

    struct PowerManagerParams {
        const YAML::Node& config;
        std::shared_ptr<EngineBase> engine;
        std::shared_ptr<RoofBase> roof;
        std::shared_ptr<ServerBase> server;
        PowerManagerSettings settings;
        std::shared_ptr<gpio::PowerHolderBase> power_holder;
        std::shared_ptr<PowerOffCommand> power_off_command;
        std::shared_ptr<CameraPowerBase> camera_power;  // may be empty
        Clock& clock;       // every pause and time stamp
        StopLatch& latch;   // the service's stop
    };

    // All five supervision values, read under one lock.
    struct Snapshot {
        ExtendedServerState server_state;
        ServerState requested_server_state;
        ServerAction server_action;
        RoofState requested_roof_state;
        RoofAction roof_action;
    };

    explicit PowerManager(const PowerManagerParams& params);
    // Stops and joins the worker before any member goes; a pass in progress finishes its device
    // sequence, its pause ends at once.
    ~PowerManager();
    PowerManager(const PowerManager&) = delete;
    PowerManager& operator=(const PowerManager&) = delete;

    // Starts the supervision worker; once, after everything that can fail at start-up has succeeded.
    void start();

    void schedule_server_force_reset();
    void schedule_roof_force_reset();
    void schedule_roof_shutdown();
    void schedule_roof_force_shutdown();

    // Without the lock, on the caller's thread (the ping included).
    bool is_server_on();
    bool is_engine_on();

    ExtendedServerState get_server_state() const;
    ServerState get_requested_server_state() const;
    RoofState get_requested_roof_state() const;
    ServerAction get_server_action() const;
    RoofAction get_roof_action() const;
    Snapshot snapshot() const;

    void set_requested_server_state(ServerState state);

    // One supervision pass: roof restart, shutdown, server force reset, regular supervision; the
    // first that acts ends the pass. Its pauses end early once the stop is requested.
    void update_server_and_roof();
    std::string status_string();
    // Holds the unit's power, switches the roof off and powers the unit off.
    void shutdown();

private:
    // state_time: the last change of `state`; last_ping_time: the last answered ping.
    struct ServerStatus {
        ExtendedServerState state = ExtendedServerState::OFF;
        ServerState requested = ServerState::ON;
        ServerAction action = ServerAction::NONE;
        Clock::time_point state_time{};
        Clock::time_point last_ping_time{};
    };
    // action_time: when the roof action was last set.
    struct RoofStatus {
        RoofState requested = RoofState::ON;
        RoofAction action = RoofAction::NONE;
        Clock::time_point action_time{};
    };

    // The worker's loop: passes until the stop.
    void supervise(Worker& worker);
    // One pass; `worker` is null when the pass runs on the caller's thread.
    void run_pass(Worker* worker);
    bool update_roof(Worker* worker);
    bool update_shutdown();
    bool update_server_force_reset(Worker* worker);
    bool update_server(Worker* worker);
    // The shutdown sequence, which must end the service: it never runs twice.
    void power_off_unit();
    // False when the stop ended the pause early.
    bool pause(Worker* worker, std::chrono::milliseconds length);

    Logger logger_;
    std::shared_ptr<EngineBase> engine_;
    std::shared_ptr<RoofBase> roof_;
    std::shared_ptr<ServerBase> server_;
    std::shared_ptr<gpio::PowerHolderBase> power_holder_;
    const PowerManagerSettings settings_;
    std::shared_ptr<PowerOffCommand> power_off_command_;
    std::shared_ptr<CameraPowerBase> camera_power_;
    Clock& clock_;
    StopLatch& latch_;
    // Guards server_status_ and roof_status_. Recursive: the pass records a requested server state
    // through set_requested_server_state while it holds the lock.
    mutable std::recursive_mutex mutex_;
    ServerStatus server_status_;
    RoofStatus roof_status_;
    // Ends the pauses of passes run on a caller's thread: requested by destruction and by the service's stop.
    std::stop_source stop_;
    std::optional<std::stop_callback<std::function<void()>>> latch_link_;
    // Last, and reset first by the destructor: the pass in progress still uses everything above.
    std::optional<Worker> worker_;
};

}  // namespace vantaro::control_unit

namespace vantaro::control_unit::detail {
// Writes an enumeration's name; any format spec other than the empty one is refused.
template <typename Enum>
struct EnumNameFormatter {
    constexpr auto parse(fmt::format_parse_context& context) {
        const auto it = context.begin();
        if (it != context.end() && *it != '}') throw fmt::format_error("invalid format specifier");
        return it;
    }
    auto format(Enum value, fmt::format_context& context) const {
        return fmt::format_to(context.out(), "{0}", name_of(value));
    }
};
}  // namespace vantaro::control_unit::detail

template <>
struct fmt::formatter<vantaro::control_unit::ExtendedServerState>
    : vantaro::control_unit::detail::EnumNameFormatter<vantaro::control_unit::ExtendedServerState> {};
template <>
struct fmt::formatter<vantaro::control_unit::ServerState>
    : vantaro::control_unit::detail::EnumNameFormatter<vantaro::control_unit::ServerState> {};
template <>
struct fmt::formatter<vantaro::control_unit::ServerAction>
    : vantaro::control_unit::detail::EnumNameFormatter<vantaro::control_unit::ServerAction> {};
template <>
struct fmt::formatter<vantaro::control_unit::RoofAction>
    : vantaro::control_unit::detail::EnumNameFormatter<vantaro::control_unit::RoofAction> {};
