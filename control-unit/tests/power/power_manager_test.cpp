/*
 * Tests the power manager that supervises a server, a roof, an engine and camera power through
 * recording fakes. Each pass test builds a manager over the fixture's devices, calls
 * update_server_and_roof() one pass at a time and compares three records: the device events, the
 * PowerManager log lines and the pauses taken on the manual clock. Settings parsing and enum name
 * formatting are checked on their own, with no devices. The worker tests switch the clock to
 * MANUAL mode, start the manager's own thread and read the exit status from the stop latch.
 * Between steps, clear() resets all three records so that the next expectations see only what the
 * following pass did.
 */
#include "power/power_manager.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/fake_devices.hpp"
#include "support/log_capture.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::DeviceEvents;
using testing::ManualClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The pause expected right after a button action (switch on, hard restart, hard off) before the
// pin is read again; tests compare recorded sleeps against it.
constexpr auto kPinStateResponse = 500ms;
// The stuck-server test depends on this 60 s: seven ten-second polls bring the clock to 70 s, the
// first poll past it.
constexpr auto kStateChangeTimeout = 60s;

// Builds settings in code rather than from YAML and sets only three fields, so the others keep
// their default-constructed values; the pass tests rely on those being ten-second boot and
// shutdown polls and a one-second idle pause.
PowerManager::PowerManagerSettings test_settings(std::chrono::milliseconds state_change_timeout = kStateChangeTimeout) {
    PowerManager::PowerManagerSettings settings;
    settings.state_change_timeout = state_change_timeout;
    settings.pin_state_response = kPinStateResponse;
    settings.restart_timeout = 120s;
    return settings;
}

// A power manager over recording fakes. Passes run on the test's thread against an AUTO clock, so a
// pause moves the time on at once and shows up in clock.sleeps().
class PowerManagerTest : public ::testing::Test {
protected:
    // AUTO is the default so that pass tests never block; worker tests pass MANUAL so that the
    // worker thread really waits in a pause until the test advances the clock.
    explicit PowerManagerTest(ManualClock::Mode mode = ManualClock::Mode::AUTO) : clock(mode) {}

    // Each call builds a new manager over the same fakes, so fake state set earlier in a test,
    // such as pin_on or ping_ok, carries over to it; with_camera false passes no camera power at
    // all.
    std::shared_ptr<PowerManager> make(PowerManager::PowerManagerSettings settings = test_settings(),
                                       bool with_camera = true) {
        // The aggregate order is config, engine, roof, server, settings, holder, power off,
        // camera, clock, latch, and the tests that build params by hand keep it.
        const PowerManager::PowerManagerParams params{config,   engine,       roof,  server, settings, holder,
                                                      power_off, with_camera ? camera : nullptr, clock, latch};
        return std::make_shared<PowerManager>(params);
    }

    // A manager whose server has booted and answers pings.
    std::shared_ptr<PowerManager> make_running(PowerManager::PowerManagerSettings settings = test_settings()) {
        // A pin that is on at construction makes the manager start in BOOTING; with pings
        // answered, one pass then moves it to ON.
        server->pin_on = true;
        server->ping_ok = true;
        auto manager = make(settings);
        manager->update_server_and_roof();
        EXPECT_EQ(manager->get_server_state(), ExtendedServerState::ON);
        // Drops the boot pass's events, pauses and messages, so expectations in the test start
        // from the running state.
        clear();
        return manager;
    }

    // Must come after any setup passes and before the step being checked, because new_messages()
    // counts from the mark set here.
    void clear() {
        events.clear();
        clock.clear_sleeps();
        // Stores a count, not the lines themselves; new_messages() uses it as an index into the
        // captured PowerManager lines.
        seen_messages = messages().size();
    }
    std::vector<std::string> messages() { return testing::log_messages(capture, "PowerManager"); }
    // The messages since the last clear() or new_messages().
    std::vector<std::string> new_messages() {
        auto all = messages();
        // Relies on the captured list only growing between calls, so the mark stays a valid index
        // into it.
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_messages), all.end());
        seen_messages = all.size();
        return fresh;
    }
    // Pings and engine queries repeat on many passes in numbers that depend on timing; leaving
    // them out lets a test compare only the actions taken.
    std::vector<std::string> events_without_pings() {
        std::vector<std::string> result;
        for (auto& event : events.events()) {
            if (event != "server.ping" && event != "engine.query") result.push_back(event);
        }
        return result;
    }
    // Runs passes until the latch is requested; false if that takes more than `limit` passes.
    bool pass_until_stop(PowerManager& manager, int limit = 100) {
        // The power-off fake is given the latch and requests it on execute, so a completed
        // shutdown ends this loop; the limit stops a manager that never shuts down from looping
        // without end.
        for (int i = 0; i < limit && !latch.requested(); ++i) manager.update_server_and_roof();
        return latch.requested();
    }

    // Declared first, so it is built before, and destroyed after, every other member, and it
    // catches the log lines of the whole test.
    testing::LogCapture capture;
    // Shared by the manager and the camera fake, so the camera's restart pause also shows up in
    // clock.sleeps().
    ManualClock clock;
    // The fixture's power-off fake holds its address; tests that need a latch that is not yet
    // requested make their own.
    StopLatch latch;
    // Left as an empty node; the manager gets its timings from the settings argument instead.
    YAML::Node config;
    // Declared before the fakes, which record into it by reference, so it is built before them and
    // outlives them.
    DeviceEvents events;
    std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>(events);
    std::shared_ptr<testing::FakeRoof> roof = std::make_shared<testing::FakeRoof>(events);
    std::shared_ptr<testing::FakeServer> server = std::make_shared<testing::FakeServer>(events);
    std::shared_ptr<testing::FakeCameraPower> camera = std::make_shared<testing::FakeCameraPower>(events, clock);
    std::shared_ptr<testing::FakePowerHolder> holder = std::make_shared<testing::FakePowerHolder>(events);
    std::shared_ptr<testing::FakePowerOffCommand> power_off =
        std::make_shared<testing::FakePowerOffCommand>(events, &latch);
    // Index of the first log message that new_messages() has not yet returned.
    std::size_t seen_messages = 0;
};

// --- Settings -------------------------------------------------------------------------------------

YAML::Node settings_config(const std::string& state_change, const std::string& pin_state, const std::string& restart) {
    // The values are spliced in as raw text, so "-3" and "1.5" reach the parser exactly as
    // written.
    return YAML::Load("server: {state_change_timeout_s: " + state_change + ", pin_state_response_ms: " + pin_state +
                      "}\nremote_control: {restart_timeout_sec: " + restart + "}");
}

// Seconds and milliseconds become milliseconds: 30 s gives 30000 ms and 3600 s gives 3600000 ms.
// The remaining fields take fixed values that do not come from the YAML.
TEST(PowerManagerSettingsTest, ReadsTheThreeKeysAndFixesTheRest) {
    const PowerManager::PowerManagerSettings settings(settings_config("30", "500", "3600"));
    EXPECT_EQ(settings.state_change_timeout, 30000ms);
    EXPECT_EQ(settings.pin_state_response, 500ms);
    EXPECT_EQ(settings.restart_timeout, 3600000ms);
    EXPECT_EQ(settings.ping_warning_after, 60000ms);
    EXPECT_EQ(settings.ping_force_reset_after, 240000ms);
    EXPECT_EQ(settings.boot_warning_after, 120000ms);
    EXPECT_EQ(settings.boot_force_restart_after, 300000ms);
    EXPECT_EQ(settings.boot_poll_interval, 10000ms);
    EXPECT_EQ(settings.shutdown_poll_interval, 10000ms);
    EXPECT_EQ(settings.idle_sleep, 1000ms);

    // Zero counts as non-negative and is accepted for all three keys.
    const PowerManager::PowerManagerSettings zeros(settings_config("0", "0", "0"));
    EXPECT_EQ(zeros.state_change_timeout, 0ms);
    EXPECT_EQ(zeros.pin_state_response, 0ms);
    EXPECT_EQ(zeros.restart_timeout, 0ms);
    // The largest int of seconds converts without wrapping.
    EXPECT_EQ(PowerManager::PowerManagerSettings(settings_config("2147483647", "0", "0")).state_change_timeout,
              std::chrono::seconds(2147483647));
}

// A negative value throws runtime_error whose text is the key path, a colon, then the message with
// the given value quoted. A missing key or a value that is not an integer fails earlier, inside
// yaml-cpp's conversion, as YAML::Exception.
TEST(PowerManagerSettingsTest, RefusesNegativeAndMissingValues) {
    const struct {
        const char* what;
        YAML::Node config;
        const char* text;
    } kCases[] = {
        {"state change", settings_config("-3", "0", "0"),
         "server.state_change_timeout_s: server state_change_timeout_s must be non-negative integer, given `-3` sec"},
        {"pin state", settings_config("0", "-250", "0"),
         "server.pin_state_response_ms: server pin_state_response_ms must be non-negative integer, given `-250` msec"},
        {"restart", settings_config("0", "0", "-5"),
         "remote_control.restart_timeout_sec: "
         "remote_control restart_timeout_sec must be non-negative number, given `-5` sec"},
    };
    // If the constructor does not throw, the row fails; otherwise the exact text is compared.
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        try {
            PowerManager::PowerManagerSettings settings(row.config);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), row.text);
        }
    }
    // This config lacks pin_state_response_ms and the whole remote_control section.
    EXPECT_THROW(PowerManager::PowerManagerSettings(YAML::Load("server: {state_change_timeout_s: 1}")),
                 YAML::Exception);
    EXPECT_THROW(PowerManager::PowerManagerSettings(settings_config("1.5", "0", "0")), YAML::Exception);
}

// Enum names are printed only with an empty format spec: an unknown value such as 7 prints as an
// empty string, and any spec throws. fmt::runtime defers the format-string check to run time, so
// the error arrives as format_error.
TEST(PowerManagerNamesTest, FormatsNamesWithAnEmptyFormatSpecOnly) {
    EXPECT_EQ(fmt::format("{}", ExtendedServerState::SHUTTING_DOWN), "SHUTTING_DOWN");
    EXPECT_EQ(fmt::format("{} {}", ServerState::OFF, ServerAction::FORCE_RESET), "OFF FORCE_RESET");
    EXPECT_EQ(fmt::format("{}", RoofAction::FORCE_SHUTDOWN), "FORCE_SHUTDOWN");
    EXPECT_EQ(fmt::format("[{}]", static_cast<RoofAction>(7)), "[]");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:>10}"), RoofAction::RESET), fmt::format_error);
}

// --- State at construction and scheduling -----------------------------------------------------------

TEST_F(PowerManagerTest, StartsBootingOrOffFromTheStatePin) {
    // A pin that is off at construction gives OFF, while the requested state is already ON.
    auto off = make();
    EXPECT_EQ(off->get_server_state(), ExtendedServerState::OFF);
    EXPECT_EQ(off->status_string(),
              "server_on `false`, extended_server_state `OFF`, requested_server_state `ON`, "
              "server_reset_scheduled `NONE`, roof_reset_scheduled `NONE`");
    // A pin that is on at construction gives BOOTING rather than ON; the server is not pinged for
    // it.
    server->pin_on = true;
    const auto snapshot = make()->snapshot();
    EXPECT_EQ(snapshot.server_state, ExtendedServerState::BOOTING);
    EXPECT_EQ(snapshot.requested_server_state, ServerState::ON);
    EXPECT_EQ(snapshot.requested_roof_state, RoofState::ON);
    EXPECT_EQ(snapshot.server_action, ServerAction::NONE);
    EXPECT_EQ(snapshot.roof_action, RoofAction::NONE);
    // Neither construction nor snapshot() touches any device.
    EXPECT_THAT(events.events(), IsEmpty());
}

// With the pin off, is_server_on() is false and sends no ping; with the pin on, each call pings
// once and returns that ping's result, so the two later calls leave two events.
TEST_F(PowerManagerTest, ServerQueryPingsOnlyWhenThePinIsOn) {
    auto manager = make();
    EXPECT_FALSE(manager->is_server_on());
    EXPECT_THAT(events.events(), IsEmpty());
    server->pin_on = true;
    server->ping_ok = false;
    EXPECT_FALSE(manager->is_server_on());
    server->ping_ok = true;
    EXPECT_TRUE(manager->is_server_on());
    EXPECT_THAT(events.events(), ElementsAre("server.ping", "server.ping"));
}

// Each row plays a sequence of scheduling calls, through member pointers, on a fresh manager and
// checks the resulting roof action and the last message logged.
TEST_F(PowerManagerTest, RoofActionsFollowTheirPriorities) {
    using Op = void (PowerManager::*)();
    const struct {
        const char* what;
        std::vector<Op> calls;
        RoofAction action;
        const char* last_message;
    } kCases[] = {
        // A force reset replaces a pending force shutdown, never the other way round.
        {"reset over shutdown", {&PowerManager::schedule_roof_force_shutdown, &PowerManager::schedule_roof_force_reset},
         RoofAction::FORCE_RESET, "roof force-reset has been scheduled"},
        {"shutdown under reset", {&PowerManager::schedule_roof_force_reset, &PowerManager::schedule_roof_force_shutdown},
         RoofAction::FORCE_RESET,
         "roof force-shutdown not scheduled, higher priority roof force-reset already scheduled"},
        // Repeats change nothing and say so.
        {"reset twice", {&PowerManager::schedule_roof_force_reset, &PowerManager::schedule_roof_force_reset},
         RoofAction::FORCE_RESET, "roof force-reset already scheduled, doing nothing"},
        {"shutdown twice",
         {&PowerManager::schedule_roof_force_shutdown, &PowerManager::schedule_roof_force_shutdown},
         RoofAction::FORCE_SHUTDOWN, "roof force-shutdown already scheduled, doing nothing"},
        // The graceful shutdown only changes the requested states.
        {"graceful keeps reset", {&PowerManager::schedule_roof_force_reset, &PowerManager::schedule_roof_shutdown},
         RoofAction::FORCE_RESET, "roof shutdown has been scheduled"},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        auto manager = make();
        for (auto call : row.calls) ((*manager).*call)();
        EXPECT_EQ(manager->get_roof_action(), row.action);
        // The last message is the manager's answer to the last call in the row.
        EXPECT_EQ(messages().back(), row.last_message);
    }
    // A graceful roof shutdown sets the requested server and roof states to OFF.
    auto manager = make();
    manager->schedule_roof_shutdown();
    EXPECT_EQ(manager->get_requested_server_state(), ServerState::OFF);
    EXPECT_EQ(manager->get_requested_roof_state(), RoofState::OFF);
    clear();
    // Unlike the roof actions, repeating a server force reset logs the same scheduling line each
    // time.
    manager->schedule_server_force_reset();
    manager->schedule_server_force_reset();
    EXPECT_THAT(new_messages(),
                ElementsAre("server force-reboot has been scheduled", "server force-reboot has been scheduled"));
    EXPECT_EQ(manager->get_server_action(), ServerAction::FORCE_RESET);
}

// --- Supervision passes -------------------------------------------------------------------------------

TEST_F(PowerManagerTest, SwitchesAnOffServerOnAndSeesItBoot) {
    // First pass from OFF: switches the server on, then waits the pin response pause; the pin is
    // then on, so the state becomes BOOTING.
    auto manager = make();
    manager->update_server_and_roof();
    EXPECT_THAT(events.events(), ElementsAre("server.on"));
    EXPECT_THAT(new_messages(), ElementsAre("Server state changed OFF => BOOTING."));
    EXPECT_THAT(clock.sleeps(), ElementsAre(kPinStateResponse));

    clock.clear_sleeps();
    // The second pass sees the server answer and reports ON without pausing.
    manager->update_server_and_roof();
    EXPECT_THAT(new_messages(), ElementsAre("server state changed BOOTING => ON"));
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    EXPECT_EQ(manager->get_server_state(), ExtendedServerState::ON);

    // A running server with nothing to do gets one idle pause of 1 s per pass.
    manager->update_server_and_roof();
    EXPECT_THAT(clock.sleeps(), ElementsAre(1s));
}

// Pings fail from the boot pass on, so the clock advance equals the silence. Warnings start
// strictly above 60 s (60.001 s is printed as `60.001`), and from 240 s on, a force reset is
// scheduled instead of a warning.
TEST_F(PowerManagerTest, PingSilenceWarnsThenForcesAReset) {
    const struct {
        const char* what;
        std::chrono::milliseconds silence;
        std::vector<std::string> messages;
        ServerAction action;
        bool pauses;
    } kCases[] = {
        // Up to the warning limit (included) nothing is said.
        {"at warning limit", 60s, {}, ServerAction::NONE, true},
        {"above warning limit", 60s + 1ms,
         {"Server is not responding to ping for `60.001` s, its state is ON and its requested state is ON"},
         ServerAction::NONE, true},
        {"below reset limit", 239s,
         {"Server is not responding to ping for `239` s, its state is ON and its requested state is ON"},
         ServerAction::NONE, true},
        // From the reset limit on, the reset is scheduled without a pause.
        {"at reset limit", 240s, {"Server is not responding to ping for `240` s, Scheduling its force reset."},
         ServerAction::FORCE_RESET, false},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        auto manager = make_running();
        server->ping_ok = false;
        clock.advance(row.silence);
        manager->update_server_and_roof();
        EXPECT_EQ(new_messages(), row.messages);
        EXPECT_EQ(manager->get_server_action(), row.action);
        // A pass that only warns still takes its idle pause; the pass that schedules the reset
        // returns without one.
        EXPECT_EQ(clock.sleeps().size(), row.pauses ? 1U : 0U);
        EXPECT_EQ(manager->get_server_state(), ExtendedServerState::ON);
    }

    // The next pass restarts the cameras, then the server.
    auto manager = make_running();
    server->ping_ok = false;
    clock.advance(240s);
    manager->update_server_and_roof();
    // The pass that scheduled the reset is cleared away, so only the pass that carries it out is
    // checked.
    clear();
    manager->update_server_and_roof();
    EXPECT_THAT(events.events(), ElementsAre("camera.off", "camera.on", "server.hard_restart"));
    EXPECT_THAT(new_messages(), ElementsAre("requested server state: ON", "Server state changed to BOOTING."));
    // The 2 s is the camera fake's restart pause on the shared clock, followed by the pin response
    // pause after the hard restart.
    EXPECT_THAT(clock.sleeps(), ElementsAre(2s, kPinStateResponse));
    EXPECT_EQ(manager->get_server_state(), ExtendedServerState::BOOTING);
    EXPECT_EQ(manager->get_server_action(), ServerAction::NONE);
}

// The pin is on, so the manager starts BOOTING and the force reset is carried out on the first
// pass.
TEST_F(PowerManagerTest, ServerForceResetWithoutCameraPowerRestartsOnlyTheServer) {
    server->pin_on = true;
    auto manager = make(test_settings(), /*with_camera=*/false);
    manager->schedule_server_force_reset();
    clear();
    manager->update_server_and_roof();
    EXPECT_THAT(events.events(), ElementsAre("server.hard_restart"));
    EXPECT_EQ(new_messages().front(), "cam_power not set, skipping camera restart before server restart");
}

// Boot passes poll every 10 s with no ping answer. With a 60 s timeout, warnings begin at 130 s
// (the first poll strictly after 120 s) and the restart is scheduled at 300 s. With 400 s, no
// warnings are logged and the restart comes at 410 s, the first poll past 400 s.
TEST_F(PowerManagerTest, BootTimeoutsDependOnTheStateChangeTimeout) {
    const struct {
        const char* what;
        std::chrono::milliseconds state_change_timeout;
        std::vector<std::string> messages;  // until the force restart is scheduled
    } kCases[] = {
        // A long state-change timeout hides the warnings; the restart comes at the first pass after it.
        {"long timeout", 400s, {"Server is booting for 410s, scheduling its force restart."}},
        // A short one lets the warnings through from just after 120 s, every ten seconds, until 300 s.
        {"short timeout",
         60s,
         {"Server is booting for 130s.", "Server is booting for 140s.", "Server is booting for 150s.",
          "Server is booting for 160s.", "Server is booting for 170s.", "Server is booting for 180s.",
          "Server is booting for 190s.", "Server is booting for 200s.", "Server is booting for 210s.",
          "Server is booting for 220s.", "Server is booting for 230s.", "Server is booting for 240s.",
          "Server is booting for 250s.", "Server is booting for 260s.", "Server is booting for 270s.",
          "Server is booting for 280s.", "Server is booting for 290s.",
          "Server is booting for 300s, scheduling its force restart."}},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        server->pin_on = true;
        server->ping_ok = false;
        auto manager = make(test_settings(row.state_change_timeout));
        clear();
        // Stops at the pass that schedules the restart; 100 passes cover 1000 s of polling.
        for (int i = 0; i < 100 && manager->get_server_action() == ServerAction::NONE; ++i) {
            manager->update_server_and_roof();
        }
        EXPECT_EQ(new_messages(), row.messages);
        // Even the pass that schedules the restart ends with a ten-second boot poll.
        EXPECT_EQ(clock.sleeps().back(), 10s);
    }
}

// The pin no longer follows the short press, so the server keeps looking on after server.off.
TEST_F(PowerManagerTest, ServerStuckOnAfterSwitchOffIsPoweredOffHard) {
    auto manager = make_running();
    server->pin_follows_button = false;
    manager->set_requested_server_state(ServerState::OFF);
    // Going from ON to SHUTTING_DOWN takes no pause on that pass.
    manager->update_server_and_roof();
    EXPECT_EQ(manager->get_server_state(), ExtendedServerState::SHUTTING_DOWN);
    EXPECT_THAT(clock.sleeps(), IsEmpty());
    clear();

    // Ten-second polls until the timeout has passed, then a long press at every pass.
    for (int i = 0; i < 9; ++i) manager->update_server_and_roof();
    EXPECT_THAT(new_messages(),
                ElementsAre("server shut down failed, server not completely turned off for `70` s, powering it off (hard)",
                            "server shut down failed, server not completely turned off for `70.5` s, powering it off (hard)"));
    EXPECT_THAT(events_without_pings(), ElementsAre("server.hard_off", "server.hard_off"));
    EXPECT_THAT(clock.sleeps(), ElementsAre(10s, 10s, 10s, 10s, 10s, 10s, 10s, kPinStateResponse, kPinStateResponse));

    // Once the pin drops, the next pass reports OFF.
    server->pin_on = false;
    manager->update_server_and_roof();
    EXPECT_THAT(new_messages(), ElementsAre("server state changed SHUTTING_DOWN => OFF"));
    EXPECT_EQ(manager->get_server_state(), ExtendedServerState::OFF);
}

// Engine off: the server is switched off first, then the power is held, the roof is powered off
// and the power-off command runs, which requests the latch with status 0.
TEST_F(PowerManagerTest, RoofShutdownPowersTheUnitOffUnlessTheEngineRuns) {
    // Engine off: the server goes down first, then hold, roof off and power-off, in that order.
    auto manager = make_running();
    manager->schedule_roof_shutdown();
    ASSERT_TRUE(pass_until_stop(*manager));
    EXPECT_THAT(events_without_pings(),
                ElementsAre("server.off", "holder.hold", "roof.power_off", "power_off.execute"));
    EXPECT_EQ(latch.status(), 0);
}

// With the engine on, the server is first taken down to OFF, and only then is the shutdown
// cancelled and both requested states set back to ON.
TEST_F(PowerManagerTest, RoofShutdownWhileTheEngineRunsIsCancelled) {
    engine->on = true;
    auto manager = make_running();
    manager->schedule_roof_shutdown();
    for (int i = 0; i < 3; ++i) manager->update_server_and_roof();
    EXPECT_THAT(new_messages(), ElementsAre("roof shutdown has been scheduled", "Server state changed ON => SHUTTING_DOWN.",
                                            "server state changed SHUTTING_DOWN => OFF",
                                            "Cancelling shutdown due to engine on"));
    EXPECT_EQ(manager->get_requested_server_state(), ServerState::ON);
    EXPECT_EQ(manager->get_requested_roof_state(), RoofState::ON);

    // The pass after the cancel switches the server on again, and no stop is requested.
    manager->update_server_and_roof();
    EXPECT_THAT(events_without_pings(), ElementsAre("server.off", "server.on"));
    EXPECT_FALSE(latch.requested());

    // A forced shutdown does not ask the engine.
    manager->schedule_roof_force_shutdown();
    events.clear();
    ASSERT_TRUE(pass_until_stop(*manager, 1));
    EXPECT_THAT(events.events(), ElementsAre("holder.hold", "roof.power_off", "power_off.execute"));
}

// A roof restart stands in for the pending server reset: no server.hard_restart, both actions are
// cleared, and the server is counted as BOOTING.
TEST_F(PowerManagerTest, RoofForceResetTakesAPendingServerResetWithIt) {
    auto manager = make_running();
    manager->schedule_server_force_reset();
    manager->schedule_roof_force_reset();
    clear();
    manager->update_server_and_roof();
    EXPECT_THAT(events.events(), ElementsAre("roof.restart"));
    EXPECT_THAT(new_messages(), ElementsAre("Server state changed to BOOTING.", "requested server state: ON"));
    EXPECT_THAT(clock.sleeps(), ElementsAre(kPinStateResponse));
    const auto snapshot = manager->snapshot();
    EXPECT_EQ(snapshot.server_state, ExtendedServerState::BOOTING);
    EXPECT_EQ(snapshot.server_action, ServerAction::NONE);
    EXPECT_EQ(snapshot.roof_action, RoofAction::NONE);
}

// A roof shutdown accepted while a force reset is pending is carried out after the reset, not undone by it.
TEST_F(PowerManagerTest, ShutdownDuringAPendingForceResetHappens) {
    // Each row sets up a different pending force reset before the shutdown is scheduled.
    const struct {
        const char* what;
        void (PowerManager::*reset)();
        const char* restart;
    } kCases[] = {
        {"roof force reset", &PowerManager::schedule_roof_force_reset, "roof.restart"},
        {"server force reset", &PowerManager::schedule_server_force_reset, "server.hard_restart"},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        // A new latch per row, because the fixture's latch stays requested once the first row
        // powers off; a new power-off fake points at it.
        StopLatch fresh;
        power_off = std::make_shared<testing::FakePowerOffCommand>(events, &fresh);
        const PowerManager::PowerManagerParams params{config, engine, roof, server, test_settings(), holder,
                                                      power_off, camera, clock, fresh};
        // The pin is on, so one pass brings the new manager to ON before the reset is scheduled.
        server->pin_on = true;
        auto manager = std::make_shared<PowerManager>(params);
        manager->update_server_and_roof();
        ((*manager).*row.reset)();
        manager->schedule_roof_shutdown();
        events.clear();

        // The reset is carried out on this pass, and the requested OFF from the shutdown survives
        // it.
        manager->update_server_and_roof();
        EXPECT_EQ(manager->get_requested_server_state(), ServerState::OFF);
        for (int i = 0; i < 100 && !fresh.requested(); ++i) manager->update_server_and_roof();
        ASSERT_TRUE(fresh.requested());
        auto done = events_without_pings();
        // A roof reset starts with roof.restart; a server reset starts with the camera restart
        // that comes before server.hard_restart.
        EXPECT_EQ(done.front(), row.restart == std::string("roof.restart") ? "roof.restart" : "camera.off");
        EXPECT_THAT(std::vector<std::string>(done.end() - 3, done.end()),
                    ElementsAre("holder.hold", "roof.power_off", "power_off.execute"));
        // The reset runs exactly once and is not repeated on the way to power-off.
        EXPECT_EQ(std::count(done.begin(), done.end(), std::string(row.restart)), 1);
    }
}

// A server that hangs while booting: pin on, no ping, deaf to a short press; only a long press cuts it.
class HungServer : public testing::FakeServer {
public:
    using FakeServer::FakeServer;
    // Only a long press drops this server's pin; with pin_follows_button false, a short press does
    // not.
    void hard_off() override {
        FakeServer::hard_off();
        pin_on = false;
    }
};

// A roof shutdown reaches a server that boots without ever answering: it is switched off at once, pressed
// long after the state-change timeout and the unit powers off, with no restart but one already pending.
TEST_F(PowerManagerTest, RoofShutdownSwitchesOffAServerThatBootsSilently) {
    // pending_reset_time is the extra time a pending server reset costs, the camera's 2 s plus the
    // pin pause, and hard_restarts is how often it runs.
    const struct {
        const char* what;
        bool pending_force_reset;
        std::chrono::milliseconds pending_reset_time;  // its camera restart and its pause
        long hard_restarts;
    } kCases[] = {
        {"booting", false, 0ms, 0},
        {"booting with a force reset pending", true, 2s + kPinStateResponse, 1},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        StopLatch fresh;
        // A new hung server and latch per row, so no fake state or stop request carries over
        // between rows.
        auto hung = std::make_shared<HungServer>(events);
        hung->pin_on = true;
        hung->ping_ok = false;
        hung->pin_follows_button = false;
        power_off = std::make_shared<testing::FakePowerOffCommand>(events, &fresh);
        const PowerManager::PowerManagerParams params{config, engine, roof, hung, test_settings(), holder,
                                                      power_off, camera, clock, fresh};
        auto manager = std::make_shared<PowerManager>(params);
        // The pin is on at construction, so the manager starts in BOOTING.
        ASSERT_EQ(manager->get_server_state(), ExtendedServerState::BOOTING);
        if (row.pending_force_reset) manager->schedule_server_force_reset();
        manager->schedule_roof_shutdown();
        clear();
        // The moment of the request; on the AUTO clock, all elapsed time comes from recorded
        // pauses.
        const auto asked = clock.now();

        // Up to 1000 passes; the latch is requested only once the power-off command has run.
        for (int i = 0; i < 1000 && !fresh.requested(); ++i) manager->update_server_and_roof();
        ASSERT_TRUE(fresh.requested());
        const auto done = events_without_pings();
        EXPECT_EQ(std::count(done.begin(), done.end(), std::string("server.hard_restart")), row.hard_restarts);
        // Guards the slice of the last five events below.
        ASSERT_GE(done.size(), 5U);
        EXPECT_THAT(std::vector<std::string>(done.end() - 5, done.end()),
                    ElementsAre("server.off", "server.hard_off", "holder.hold", "roof.power_off", "power_off.execute"));
        EXPECT_THAT(messages(), ::testing::Contains("Server state changed BOOTING => SHUTTING_DOWN."));
        // One boot pause at most before the switch-off, the state-change timeout, the long press's pause.
        EXPECT_LE(clock.now() - asked,
                  row.pending_reset_time + test_settings().boot_poll_interval + kStateChangeTimeout + kPinStateResponse);
    }
}

// --- The worker -----------------------------------------------------------------------------------

class PowerManagerWorkerTest : public PowerManagerTest {
protected:
    // In MANUAL mode a pause blocks the worker thread until the test advances the clock or the
    // manager is destroyed.
    PowerManagerWorkerTest() : PowerManagerTest(ManualClock::Mode::MANUAL) {}
};

// The fake's switch-on fails, so the worker logs one critical line and requests the stop with
// status 1.
TEST_F(PowerManagerWorkerTest, DeviceErrorEndsTheServiceWithStatusOne) {
    events.fail("server.on");
    auto manager = make();
    manager->start();
    // wait_for returns the status that the stop was requested with.
    EXPECT_EQ(latch.wait_for(10s), 1);
    // Destroys the manager, ending its worker, before the log is read.
    manager.reset();
    std::vector<testing::LogRecord> critical;
    for (auto& record : testing::log_records(capture)) {
        if (record.level == spdlog::level::critical) critical.push_back(record);
    }
    ASSERT_EQ(critical.size(), 1U);
    EXPECT_EQ(critical[0].module, "PowerManager");
    EXPECT_EQ(critical[0].message, "server.on failed");
    EXPECT_THAT(events.events(), ElementsAre("server.on"));
}

// The power-off sequence runs once: a completed one ends the worker quietly, one that comes back
// without a stop ends the service with status 1.
TEST_F(PowerManagerWorkerTest, PowerOffRunsOnceWhetherOrNotItEndsTheService) {
    // Shows that the sequence runs once in both cases; the status and critical lines differ by
    // whether the command stops the service.
    const struct {
        const char* what;
        bool command_stops;
        int status;
        std::size_t critical_lines;
    } kCases[] = {
        {"command stops the service", true, 0, 0},
        {"command returns", false, 1, 1},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        // A capture per row, so only this row's critical lines are counted.
        testing::LogCapture local_capture;
        StopLatch fresh;
        events.clear();
        // With a null latch the command returns without requesting a stop; the manager then logs a
        // critical line and ends the service with 1.
        auto command = std::make_shared<testing::FakePowerOffCommand>(events, row.command_stops ? &fresh : nullptr);
        const PowerManager::PowerManagerParams params{config, engine, roof, server, test_settings(), holder,
                                                      command, camera, clock, fresh};
        auto manager = std::make_shared<PowerManager>(params);
        manager->schedule_roof_force_shutdown();
        manager->start();
        EXPECT_EQ(fresh.wait_for(10s), row.status);
        manager.reset();
        // Even when the command returns, the holder, roof and power-off steps are not run again.
        EXPECT_THAT(events.events(), ElementsAre("holder.hold", "roof.power_off", "power_off.execute"));
        std::size_t critical = 0;
        for (auto& record : testing::log_records(local_capture)) {
            if (record.level == spdlog::level::critical) {
                ++critical;
                EXPECT_THAT(record.message, HasSubstr("power-off command returned"));
            }
        }
        EXPECT_EQ(critical, row.critical_lines);
    }
}

// A device action that the stop keeps from beginning ends the worker quietly: no critical line.
TEST_F(PowerManagerWorkerTest, AnActionRefusedByTheStopEndsTheWorkerQuietly) {
    // A server whose switch-on requests the stop with 0 and then throws ServiceStopping, as a
    // device does when a stop is already under way.
    struct StoppingServer : testing::FakeServer {
        StoppingServer(DeviceEvents& events, StopLatch& latch) : FakeServer(events), latch(latch) {}
        void on() override {
            latch.request(0);
            throw ServiceStopping();
        }
        StopLatch& latch;
    };
    const PowerManager::PowerManagerParams params{config, engine, roof, std::make_shared<StoppingServer>(events, latch),
                                                  test_settings(), holder, power_off, camera, clock, latch};
    auto manager = std::make_shared<PowerManager>(params);
    manager->start();
    EXPECT_EQ(latch.wait_for(10s), 0);
    manager.reset();
    // ServiceStopping is not reported at critical level.
    for (const auto& record : testing::log_records(capture)) {
        EXPECT_NE(record.level, spdlog::level::critical) << record.message;
    }
}

// A one-hour pin pause holds the worker right after server.on; wait_for_sleepers(1) makes sure it
// is inside that pause before the manager is destroyed.
TEST_F(PowerManagerWorkerTest, DestructionEndsALongPauseAtOnce) {
    auto settings = test_settings();
    settings.pin_state_response = std::chrono::hours(1);
    auto manager = make(settings);
    manager->start();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_THAT(events.events(), ElementsAre("server.on"));
    manager.reset();  // returns without the clock moving
    // Destruction woke the sleeper without requesting a stop on the latch.
    EXPECT_EQ(clock.sleepers(), 0U);
    EXPECT_FALSE(latch.requested());
}

// With OFF requested and the pin off, each pass is an idle 1 s pause; the test lets the first one
// end and waits for the second.
TEST_F(PowerManagerWorkerTest, ServiceStopEndsTheWorker) {
    auto manager = make();
    manager->set_requested_server_state(ServerState::OFF);
    manager->start();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    ASSERT_TRUE(clock.wait_for_sleep_calls(2));
    // The stop comes during the second pause; the recorded pauses stay at two, so no further pass
    // begins.
    latch.request(0);
    manager.reset();
    EXPECT_THAT(clock.sleeps(), ElementsAre(1s, 1s));
}

}  // namespace
}  // namespace vantaro::control_unit
