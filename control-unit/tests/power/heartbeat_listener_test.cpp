/*
 * Tests for the heartbeat listener: how it reads its three limits from YAML, and how it escalates
 * as silence grows, from a server restart to a roof restart to a roof shutdown. They also cover
 * how the engine being off turns requests into a roof shutdown, and how heartbeats or overlapping
 * checks during an engine query are handled. Each fixture builds a real PowerManager over fake
 * devices that share one event log, and inspects its actions and the captured log lines. Most
 * tests call check_heartbeat themselves while moving a shared ManualClock. The worker tests
 * instead use a MANUAL clock and an unset latch, so the listener's own thread runs its loop.
 */
#include "power/heartbeat_listener.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
using ::testing::IsEmpty;

// The error lines of the checks that wrote any, by the check's second of silence.
using Lines = std::map<long, std::vector<std::string>>;

// The values are spliced in as raw text, so a non-number such as "x" reaches the YAML conversion
// and fails there rather than in the range checks.
YAML::Node limits(const std::string& server, const std::string& roof, const std::string& shutdown) {
    return YAML::Load("heartbeat: {timeout_server_restart_mins: " + server + ", timeout_roof_restart_mins: " + roof +
                      ", timeout_roof_shutdown_mins: " + shutdown + "}");
}

// A listener whose worker finds the service already stopping and ends at once, so that the test runs
// the checks itself on an AUTO clock; the power manager is real, over fakes, and is never passed.
class HeartbeatListenerTest : public ::testing::Test {
protected:
    // The latch is set, with status 0, before any listener exists; without it the worker's own
    // checks would interleave with the test's checks and their log records.
    HeartbeatListenerTest() { listener_latch.request(0); }

    // Each call replaces `manager`, so later expectations see only the newest listener's manager;
    // the clock and both latches are shared by every listener a test makes.
    std::unique_ptr<HeartbeatListener> make(const YAML::Node& config) {
        const PowerManager::PowerManagerParams params{
            config, engine, roof, server, PowerManager::PowerManagerSettings(), holder, power_off, nullptr, clock,
            manager_latch};
        manager = std::make_shared<PowerManager>(params);
        return std::make_unique<HeartbeatListener>(engine, manager, config, clock, listener_latch);
    }

    // Messages accumulate over the whole test, including those from listeners made in earlier loop
    // rows.
    std::vector<std::string> listener_messages() { return testing::log_messages(capture, "HeartbeatListener"); }
    std::vector<std::string> manager_messages() { return testing::log_messages(capture, "PowerManager"); }
    // Counts exact matches only, which lets tests prove that a request was scheduled once however
    // often it was asked for.
    std::size_t manager_count(const std::string& message) {
        const auto all = manager_messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }

    // Checks every 30 s until `until` of silence; returns the error lines of each check by its second.
    Lines escalate(HeartbeatListener& listener, std::chrono::seconds until) {
        // Elapsed seconds are measured from the listener's last heartbeat, so the keys match the
        // seconds printed in its lines.
        Lines lines;
        const auto start = listener.last_heartbeat();
        for (;;) {
            // Only records past this index belong to the check about to run, so earlier checks'
            // lines are never filed under a later second.
            const auto before = testing::log_records(capture).size();
            listener.check_heartbeat();
            const auto records = testing::log_records(capture);
            const auto second = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
            for (auto i = before; i < records.size(); ++i) {
                if (records[i].module == "HeartbeatListener" && records[i].level == spdlog::level::err) {
                    lines[second].push_back(records[i].message);
                }
            }
            // The check runs before this test, so the check at exactly `until` is included; for
            // 3660 s that is 123 checks, at 0, 30, …, 3660.
            if (clock.now() - start >= until) return lines;
            clock.advance(30s);
        }
    }

    testing::LogCapture capture;
    ManualClock clock{ManualClock::Mode::AUTO};
    StopLatch listener_latch;
    StopLatch manager_latch;
    DeviceEvents events;
    std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>(events);
    std::shared_ptr<testing::FakeRoof> roof = std::make_shared<testing::FakeRoof>(events);
    std::shared_ptr<testing::FakeServer> server = std::make_shared<testing::FakeServer>(events);
    std::shared_ptr<testing::FakePowerHolder> holder = std::make_shared<testing::FakePowerHolder>(events);
    std::shared_ptr<testing::FakePowerOffCommand> power_off = std::make_shared<testing::FakePowerOffCommand>(events);
    std::shared_ptr<PowerManager> manager;
};

// 153722867 min is 9,223,372,020 s, or about 9.2233720e18 ns, just below the signed 64-bit maximum
// of about 9.2233720368e18. One more minute overflows it.
TEST_F(HeartbeatListenerTest, ReadsLimitsAndRefusesNegativeOrUnrepresentableOnes) {
    const struct {
        const char* what;
        YAML::Node config;
        const char* text;
    } kCases[] = {
        {"negative server limit", limits("-1", "10", "60"),
         "heartbeat.timeout_server_restart_mins: "
         "heartbeat timeout_server_restart_mins must be non-negative integer, given `-1` min"},
        {"negative shutdown limit", limits("5", "10", "-60"),
         "heartbeat.timeout_roof_shutdown_mins: "
         "heartbeat timeout_roof_shutdown_mins must be non-negative integer, given `-60` min"},
        // The clock counts nanoseconds in 64 bits: about 292 years.
        {"beyond the clock", limits("5", "2147483647", "60"),
         "heartbeat.timeout_roof_restart_mins: "
         "heartbeat timeout_roof_restart_mins must be at most 153722867 min, given `2147483647` min"},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        try {
            make(row.config);
            // Reached only if make did not throw; an exception of another type would escape the
            // catch and fail the test.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), row.text);
        }
    }
    // A missing key surfaces as a YAML exception rather than as the runtime_error used for bad
    // values.
    EXPECT_THROW(make(YAML::Load("heartbeat: {timeout_server_restart_mins: 5}")), YAML::Exception);
    EXPECT_THROW(make(limits("5", "x", "60")), YAML::Exception);
    // Zero limits and the exact largest representable limit are both accepted.
    EXPECT_NO_THROW(make(limits("0", "0", "153722867")));
}

TEST_F(HeartbeatListenerTest, FirstCheckAndAlmostExpiredLimitOnlyReport) {
    auto listener = make(limits("5", "10", "60"));
    listener->check_heartbeat();
    // 299.9 s is printed as 299 s, so the age is truncated, and it stays under the 300 s server
    // limit, so no device is touched.
    clock.advance(299900ms);
    listener->check_heartbeat();
    EXPECT_THAT(listener_messages(), ElementsAre("Last heartbeat was heard 0 s ago", "Last heartbeat was heard 299 s ago"));
    EXPECT_THAT(events.events(), IsEmpty());
}

TEST_F(HeartbeatListenerTest, EscalatesWhileTheEngineRuns) {
    engine->on = true;
    auto listener = make(limits("5", "10", "60"));
    const auto lines = escalate(*listener, 3660s);
    const std::string manual = "-> scheduling roof force shutdown, after this long manual intervention is needed.";
    // The checks between these seconds write no error lines, so each restart is requested only
    // once. The shutdown line, by contrast, repeats on every check from 3600 s on.
    const Lines expected{{300, {"Heartbeat is dead for 300 -> scheduling server force restart."}},
                         {600, {"Heartbeat is dead for 600 -> scheduling roof force restart."}},
                         {3600, {"Heartbeat is dead for 3600 " + manual}},
                         {3630, {"Heartbeat is dead for 3630 " + manual}},
                         {3660, {"Heartbeat is dead for 3660 " + manual}}};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(manager_count("server force-reboot has been scheduled"), 1U);
    EXPECT_EQ(manager_count("roof force-reset has been scheduled"), 1U);
    // The repeated shutdown lines leave the manager's roof action at the force reset scheduled at
    // 600 s.
    EXPECT_EQ(manager->get_roof_action(), RoofAction::FORCE_RESET);

    // A heartbeat ends the silence; the next one escalates from the start.
    listener->heartbeat();
    // Exactly 300 s after the heartbeat the server limit is reached again, so a second reboot is
    // scheduled.
    clock.advance(5min);
    listener->check_heartbeat();
    EXPECT_EQ(manager_count("server force-reboot has been scheduled"), 2U);
    EXPECT_EQ(listener->last_heartbeat(), clock.now() - 5min);
}

TEST_F(HeartbeatListenerTest, EngineOffTurnsEveryRequestIntoAForceShutdown) {
    auto listener = make(limits("5", "10", "60"));
    const auto lines = escalate(*listener, 3630s);
    const std::string engine_off = " and engine is off -> scheduling roof force shutdown.";
    // With the engine off, nothing is logged before 300 s; the first request already becomes a
    // roof shutdown.
    EXPECT_EQ(lines.begin()->first, 300);
    EXPECT_EQ(lines.size(), (3630U - 300U) / 30U + 1U);  // every check from 300 s on
    EXPECT_THAT(lines.at(300), ElementsAre("Heartbeat is dead for 300" + engine_off));
    EXPECT_THAT(lines.at(900), ElementsAre("Heartbeat is dead for 900" + engine_off));
    EXPECT_THAT(lines.at(3630),
                ElementsAre("Heartbeat is dead for 3630" + engine_off,
                            "Heartbeat is dead for 3630 -> scheduling roof force shutdown, after this long manual "
                            "intervention is needed."));
    // No server reset is ever scheduled, and the manager records the roof shutdown once despite
    // 112 requests.
    EXPECT_EQ(manager->get_server_action(), ServerAction::NONE);
    EXPECT_EQ(manager->get_roof_action(), RoofAction::FORCE_SHUTDOWN);
    EXPECT_EQ(manager_count("roof force-shutdown has been scheduled"), 1U);
}

TEST_F(HeartbeatListenerTest, RoofLimitNotAboveServerLimitSkipsTheServerReset) {
    engine->on = true;
    // Roof 5 min and server 10 min: the roof restart comes at 300 s, and running on to 660 s shows
    // that passing 600 s adds no server restart.
    auto listener = make(limits("10", "5", "60"));
    const auto lines = escalate(*listener, 660s);
    EXPECT_EQ(lines, (Lines{{300, {"Heartbeat is dead for 300 -> scheduling roof force restart."}}}));
    EXPECT_EQ(manager->get_server_action(), ServerAction::NONE);
}

// Limits longer than the silence never act, however their milliseconds would look in 32 bits.
TEST_F(HeartbeatListenerTest, HugeLimitsDoNotAct) {
    const struct {
        const char* limit;
        std::chrono::hours silence;
        const char* line;
    } kCases[] = {
        {"35792", std::chrono::hours(500), "Last heartbeat was heard 1800000 s ago"},
        {"153722867", std::chrono::hours(100000), "Last heartbeat was heard 360000000 s ago"},
    };
    // The clock is not reset between rows, so the second listener is made 500 h later; its silence
    // is counted from its own construction.
    engine->on = true;
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.limit);
        // 35792 min is 2,147,520 s, more than a signed 32-bit count of milliseconds holds, yet
        // still above the 1,800,000 s of silence.
        auto listener = make(limits(row.limit, row.limit, row.limit));
        clock.advance(row.silence);
        listener->check_heartbeat();
        // Taken from the back because earlier rows' lines are still in the capture.
        EXPECT_EQ(listener_messages().back(), row.line);
        EXPECT_THAT(events.events(), IsEmpty());
        EXPECT_THAT(manager_messages(), IsEmpty());
    }
}

// A heartbeat that arrives while the engine is queried ends the silence: nothing is requested for it,
// and the next silence escalates afresh.
TEST_F(HeartbeatListenerTest, HeartbeatDuringTheEngineQueryCancelsTheRequest) {
    for (const bool engine_on : {true, false}) {
        SCOPED_TRACE(engine_on ? "engine on" : "engine off");
        engine->on = engine_on;
        auto listener = make(limits("5", "10", "60"));
        // The callback captures `current` by reference; it is cleared before this iteration ends,
        // so it never runs after `current` goes out of scope.
        HeartbeatListener* current = listener.get();
        engine->queried = [&] {
            clock.advance(30s);  // the query waits on the GPIO lock meanwhile
            current->heartbeat();
        };
        clock.advance(5min);
        listener->check_heartbeat();
        // Reports 0 s because the heartbeat arrived during the query, so no request follows.
        EXPECT_EQ(listener_messages().back(), "Last heartbeat was heard 0 s ago");
        EXPECT_EQ(manager->get_server_action(), ServerAction::NONE);
        EXPECT_EQ(manager->get_roof_action(), RoofAction::NONE);

        engine->queried = nullptr;
        // Five minutes past the heartbeat: engine on gives a server reset, engine off a roof
        // shutdown, each on a fresh manager.
        clock.advance(5min);
        listener->check_heartbeat();
        EXPECT_EQ(manager->get_server_action(), engine_on ? ServerAction::FORCE_RESET : ServerAction::NONE);
        EXPECT_EQ(manager->get_roof_action(), engine_on ? RoofAction::NONE : RoofAction::FORCE_SHUTDOWN);
    }
}

// Two checks that overlap, both past the server limit and both asking the engine before either has
// set the request flag, claim the flag once between them: one request, one error line.
TEST_F(HeartbeatListenerTest, OverlappingChecksRequestTheServerResetOnce) {
    engine->on = true;
    auto listener = make(limits("5", "10", "60"));
    std::mutex mutex;
    std::condition_variable both_asked;
    int asking = 0;
    // Each query blocks until both threads are inside it, so both checks have seen 300 s of
    // silence before either can mark the request. The wait uses real time, so a deadlock fails the
    // expectation instead of hanging.
    engine->queried = [&] {
        std::unique_lock lock(mutex);
        ++asking;
        both_asked.notify_all();
        EXPECT_TRUE(both_asked.wait_for(lock, 30s, [&] { return asking == 2; }));
    };
    clock.advance(5min);
    {
        // Both jthreads join at the end of this block, before the log is read.
        std::jthread first([&] { listener->check_heartbeat(); });
        std::jthread second([&] { listener->check_heartbeat(); });
    }
    const auto messages = listener_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Heartbeat is dead for 300 -> scheduling server force restart."),
              1);
    EXPECT_EQ(manager_count("server force-reboot has been scheduled"), 1U);
    EXPECT_EQ(manager->get_server_action(), ServerAction::FORCE_RESET);
}

// --- The worker -----------------------------------------------------------------------------------

class HeartbeatListenerWorkerTest : public HeartbeatListenerTest {
protected:
    // MANUAL mode lets the tests wait for the worker's sleeps and release them by advancing the
    // clock.
    HeartbeatListenerWorkerTest() : running_clock(ManualClock::Mode::MANUAL) {}

    // Like make, but the listener and manager share `latch`, which nothing has set, so the worker
    // runs its loop.
    std::unique_ptr<HeartbeatListener> start(const YAML::Node& config) {
        const PowerManager::PowerManagerParams params{
            config, engine, roof, server, PowerManager::PowerManagerSettings(), holder, power_off, nullptr,
            running_clock, latch};
        manager = std::make_shared<PowerManager>(params);
        return std::make_unique<HeartbeatListener>(engine, manager, config, running_clock, latch);
    }

    ManualClock running_clock;
    StopLatch latch;
};

TEST_F(HeartbeatListenerWorkerTest, ChecksAtOnceThenEvery30SecondsAndStopsDuringThePause) {
    auto listener = start(limits("5", "10", "60"));
    // The first check happens before the first sleep, so its line is already logged here.
    ASSERT_TRUE(running_clock.wait_for_sleep_calls(1));
    running_clock.advance(30s);
    ASSERT_TRUE(running_clock.wait_for_sleep_calls(2));
    EXPECT_THAT(listener_messages(), ElementsAre("Last heartbeat was heard 0 s ago", "Last heartbeat was heard 30 s ago"));
    listener.reset();  // returns without the clock moving
    // Destroying the listener does not set the latch, so stopping it does not end the service.
    EXPECT_THAT(running_clock.sleeps(), ElementsAre(30s, 30s));
    EXPECT_FALSE(latch.requested());
}

TEST_F(HeartbeatListenerWorkerTest, EngineErrorEndsTheServiceWithStatusOne) {
    events.fail("engine.query");
    // A zero server limit makes the first check query the engine at once.
    auto listener = start(limits("0", "10", "60"));
    EXPECT_EQ(latch.wait_for(10s), 1);
    listener.reset();
    std::vector<testing::LogRecord> critical;
    for (auto& record : testing::log_records(capture)) {
        if (record.level == spdlog::level::critical) critical.push_back(record);
    }
    // Asserted first so the indexing below never reads past the end.
    ASSERT_EQ(critical.size(), 1U);
    EXPECT_EQ(critical[0].module, "HeartbeatListener");
    EXPECT_EQ(critical[0].message, "engine.query failed");
    // The worker ended on its first check, before ever sleeping.
    EXPECT_THAT(running_clock.sleeps(), IsEmpty());
}

}  // namespace
}  // namespace vantaro::control_unit
