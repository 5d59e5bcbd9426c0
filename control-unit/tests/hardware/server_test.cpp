#include "hardware/server.hpp"

#include <atomic>
#include <barrier>
#include <cstdint>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/stop_latch.hpp"
#include "hardware/mock_gpio.hpp"
#include "hardware/mock_server.hpp"
#include "support/fake_process_runner.hpp"
#include "support/gpio_daemon.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"
#include "support/stop_ends_wait.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;
using testing::FakeProcessRunner;
using testing::GpioDaemonTest;
using testing::LogCapture;
using testing::ManualClock;

// Header pin 18 (GPIO 24) senses the server's power, pin 22 (GPIO 25) presses its button.
constexpr uint8_t kStatePin = 18;
constexpr unsigned kStateGpio = 24;
constexpr uint8_t kPowerPin = 22;
constexpr unsigned kPowerGpio = 25;

Server::ServerParams params(const std::shared_ptr<gpio::GPIOBase>& gpio, std::string hostname = "server.local") {
    return {
        .state_pin = std::make_unique<gpio::PinReader>(gpio, kStatePin, false),
        .power_pin = std::make_unique<gpio::PinWriter>(gpio, kPowerPin, false, gpio::PinState::LOW),
        .button_hold_time = 500ms,
        .hard_off_hold_time = 10s,
        .hostname = std::move(hostname),
    };
}

class ServerTest : public GpioDaemonTest {
protected:
    std::vector<std::uint32_t> button_levels() const {
        std::vector<std::uint32_t> levels;
        for (const auto& call : fake.calls(testing::kWrite)) {
            if (call.p1 == kPowerGpio) levels.push_back(call.p2);
        }
        return levels;
    }

    FakeProcessRunner runner;
};

// Each press writes pressed then released, with the hold time on the clock between; a press is made only
// when the state pin says it is needed.
TEST_F(ServerTest, ButtonPresses) {
    struct Case {
        const char* what;
        int state_level;
        std::function<void(Server&)> act;
        std::vector<Clock::duration> sleeps;
        std::vector<std::uint32_t> levels;
        std::vector<std::string> log;
    };
    const std::vector<std::uint32_t> kPress = {1, 0};
    const Case cases[] = {
        {"on while off", 0, [](Server& s) { s.on(); }, {500ms}, kPress, {"Turning server on"}},
        {"on while on", 1, [](Server& s) { s.on(); }, {}, {}, {}},
        {"off while on", 1, [](Server& s) { s.off(); }, {500ms}, kPress, {"Turning server off"}},
        {"off while off", 0, [](Server& s) { s.off(); }, {}, {}, {}},
        {"hard off while on", 1, [](Server& s) { s.hard_off(); }, {10s}, kPress, {"Turning server off (hard)"}},
        {"hard off while off", 0, [](Server& s) { s.hard_off(); }, {}, {}, {}},
        {"hard restart while off", 0, [](Server& s) { s.hard_restart(); }, {1s, 500ms}, kPress,
         {"Restarting server", "Turning server on"}},
        // Still on a second after the long press: not pressed again.
        {"hard restart while on", 1, [](Server& s) { s.hard_restart(); }, {10s, 1s}, kPress,
         {"Restarting server", "Turning server off (hard)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        ManualClock clock(ManualClock::Mode::AUTO);
        Server server(params(gpio), runner, clock);
        fake.set_level(kStateGpio, c.state_level);
        fake.clear_calls();
        c.act(server);
        EXPECT_EQ(clock.sleeps(), c.sleeps);
        EXPECT_EQ(button_levels(), c.levels);
        EXPECT_EQ(testing::log_messages(capture, "Server"), c.log);
    }
}

// A failed release is tried once more before the error goes on, so one failed write leaves no button pressed.
TEST_F(ServerTest, FailedReleaseIsRetried) {
    LogCapture capture;
    {
        ManualClock clock;
        Server server(params(gpio), runner, clock);
        fake.clear_calls();
        auto press = std::async(std::launch::async, [&] { server.on(); });
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        fake.script(testing::kWrite, -41);
        clock.advance(500ms);
        EXPECT_THAT([&] { press.get(); },
                    ThrowsMessage<gpio::GPIOError>(testing::failure_text("Error while writing pin 22", -41)));
        EXPECT_THAT(button_levels(), ElementsAre(1U, 0U, 0U));
        EXPECT_THAT(testing::log_messages(capture, "Server"),
                    ElementsAre("Turning server on", "Releasing the power button failed again: " +
                                                         testing::failure_text("Error while writing pin 22", -41)));
        fake.clear_script(testing::kWrite);
    }
    // The retry succeeds: the button is released, and the first error still reaches the caller.
    struct FlakyGPIO : gpio::MockGPIO {
        int write_pin(uint8_t pin, uint8_t val) override {
            if (++writes == fail_write) return -41;
            return MockGPIO::write_pin(pin, val);
        }
        int writes = 0;
        int fail_write = 0;
    };
    auto flaky = std::make_shared<FlakyGPIO>();
    ManualClock clock(ManualClock::Mode::AUTO);
    Server server(params(flaky), runner, clock);
    flaky->writes = 0;
    flaky->fail_write = 2;  // pressed, then the failed release
    EXPECT_THROW(server.on(), gpio::GPIOError);
    EXPECT_EQ(flaky->writes, 3);
    EXPECT_EQ(flaky->read_pin(kPowerPin), 0);
}

// The service's stop ends a press at once with the button released, keeps a hard restart from switching the
// server on again, and keeps any later press from beginning.
TEST_F(ServerTest, StopReleasesAPressedButtonAndBeginsNoPress) {
    struct Case {
        const char* what;
        int state_level;
        std::function<void(Server&)> act;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"long press", 1, [](Server& s) { s.hard_off(); },
         {"Turning server off (hard)", "Server long button press cut short by the stop: releasing the power button"}},
        {"hard restart's pause", 0, [](Server& s) { s.hard_restart(); },
         {"Restarting server", "Server restart cut short by the stop: the server is not switched on again"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        ManualClock clock;
        std::stop_source stop;
        Server server(params(gpio), runner, clock, stop.get_token());
        fake.set_level(kStateGpio, c.state_level);
        fake.clear_calls();
        auto act = std::async(std::launch::async, [&] { c.act(server); });
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        ASSERT_TRUE(testing::only_the_stop_ends_wait(stop, act, clock));
        act.get();
        EXPECT_EQ(fake.level(kPowerGpio), 0);
        EXPECT_EQ(testing::log_messages(capture, "Server"), c.log);

        fake.clear_calls();
        fake.set_level(kStateGpio, 0);
        EXPECT_THROW(server.on(), ServiceStopping);
        EXPECT_THAT(button_levels(), ::testing::IsEmpty());
    }
}

TEST_F(ServerTest, RefusedSettings) {
    struct Case {
        std::chrono::milliseconds press;
        std::chrono::seconds hard_off;
        std::string hostname;
        std::string error;
    };
    const Case cases[] = {
        {0ms, -1s, "server", "button_hold_time must be positive integer, given 0"},
        {500ms, -1s, "server", "hard_off_hold_time must be positive integer, given -1"},
        {500ms, 0s, "server", "hard_off_hold_time must be positive integer, given 0"},
        {500ms, 10s, "", "hostname must not be empty"},
        {500ms, 10s, "server\n", "hostname must not contain control characters, given \"server\\n\""},
        {500ms, 10s, "a\x7f", "hostname must not contain control characters, given \"a\\x7f\""},
    };
    ManualClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto p = params(gpio, c.hostname);
        p.button_hold_time = c.press;
        p.hard_off_hold_time = c.hard_off;
        EXPECT_THAT([&] { Server(std::move(p), runner, clock); }, ThrowsMessage<std::runtime_error>(c.error));
    }
}

// Ping runs directly with the host name as one argument after "--"; only a normal exit with 0 succeeds.
TEST_F(ServerTest, Ping) {
    struct Case {
        const char* what;
        ProcessResult result;
        bool success;
    };
    const Case cases[] = {
        {"exit 0", FakeProcessRunner::exit_status(0), true},
        {"exit 1", FakeProcessRunner::exit_status(1), false},
        {"killed", FakeProcessRunner::killed_by(9), false},
        {"timed out", FakeProcessRunner::timed_out(), false},
        {"not started", FakeProcessRunner::not_started(), false},
    };
    ManualClock clock;
    for (const std::string hostname : {"server.local", "x; reboot", "-f"}) {
        Server server(params(gpio, hostname), runner, clock);
        for (const auto& c : cases) {
            SCOPED_TRACE(hostname + ", " + c.what);
            runner.clear_calls();
            runner.script("/usr/bin/ping", c.result);
            EXPECT_EQ(server.is_ping_successful(), c.success);
            const auto specs = runner.specs();
            ASSERT_EQ(specs.size(), 1U);
            EXPECT_THAT(specs[0].argv, ElementsAre("/usr/bin/ping", "-c", "1", "-W", "3", "-q", "--", hostname));
            EXPECT_EQ(specs[0].out, ProcessOutput::DISCARD);
            EXPECT_EQ(specs[0].err, ProcessOutput::STDOUT);
            EXPECT_EQ(specs[0].time_limit, std::chrono::milliseconds(10s));
        }
    }
}

// Counted from construction: a failure warns only when the last warning lies more than 10 s back.
TEST_F(ServerTest, PingWarningAtMostOncePerTenSeconds) {
    LogCapture capture;
    ManualClock clock;
    Server server(params(gpio), runner, clock);
    runner.script("/usr/bin/ping", 1);
    struct Step {
        Clock::duration advance;
        bool warns;
    };
    const Step steps[] = {{0s, false}, {10s, false}, {1ms, true}, {5s, false}, {5s, false}, {1ms, true}};
    std::size_t expected = 0;
    for (const auto& step : steps) {
        clock.advance(step.advance);
        EXPECT_FALSE(server.is_ping_successful());
        expected += step.warns ? 1 : 0;
        EXPECT_EQ(testing::log_messages(capture, "Server").size(), expected);
    }
    // A success neither warns nor moves the time of the last warning.
    runner.script("/usr/bin/ping", 0);
    clock.advance(10s);
    EXPECT_TRUE(server.is_ping_successful());
    runner.script("/usr/bin/ping", 1);
    clock.advance(1ms);
    EXPECT_FALSE(server.is_ping_successful());
    EXPECT_EQ(testing::log_messages(capture, "Server"),
              std::vector<std::string>(expected + 1, "Pinging server failed"));
    for (const auto& record : testing::log_records(capture)) EXPECT_EQ(record.level, spdlog::level::warn);
}

// A clock whose reads meet in pairs once `meet` is on: a read spins until another thread has read
// too (for at most a second), so that two failing pings decide on the warning at the same moment.
class MeetingClock : public Clock {
public:
    time_point now() const override {
        if (meet) {
            const auto ticket = ++reads_;
            const auto partner = ticket + ticket % 2;
            const auto limit = std::chrono::steady_clock::now() + 1s;
            // Spins, to leave at the same moment as the other thread; after a while also yields, so that
            // a busy machine still runs that thread.
            for (int spins = 0; reads_ < partner && std::chrono::steady_clock::now() < limit; ++spins) {
                if (spins > 10000) std::this_thread::yield();
            }
        }
        return now_.load();
    }
    bool sleep_until(time_point, std::stop_token) override { return false; }
    void advance(duration length) { now_ = now_.load() + length; }

    std::atomic<bool> meet{false};

private:
    std::atomic<time_point> now_{time_point{} + std::chrono::hours(1000)};
    mutable std::atomic<std::uint64_t> reads_{0};
};

// Two pings that fail together, more than 10 s after the last warning, warn once between them.
TEST_F(ServerTest, PingsFailingTogetherWarnOnce) {
    LogCapture capture;
    MeetingClock clock;
    Server server(params(gpio), runner, clock);
    runner.script("/usr/bin/ping", 1);
    clock.meet = true;
    constexpr int kRounds = 1000;
    std::barrier round(2, [&clock]() noexcept { clock.advance(11s); });
    const auto pings = [&] {
        for (int i = 0; i < kRounds; ++i) {
            round.arrive_and_wait();
            EXPECT_FALSE(server.is_ping_successful());
        }
    };
    {
        std::jthread first(pings);
        std::jthread second(pings);
    }
    EXPECT_EQ(testing::log_messages(capture, "Server").size(), static_cast<std::size_t>(kRounds));
}

TEST(MockServer, SwitchesWhateverTheStateAndAlwaysAnswersPings) {
    LogCapture capture;
    ManualClock clock(ManualClock::Mode::AUTO);
    MockServer server("server.local", clock);
    EXPECT_FALSE(server.is_on());
    EXPECT_TRUE(server.is_ping_successful());
    server.hard_restart();
    EXPECT_TRUE(server.is_on());
    server.on();
    server.hard_off();
    server.off();
    EXPECT_THAT(clock.sleeps(), ElementsAre(100ms));
    EXPECT_THAT(testing::log_messages(capture, "MockServer"),
                ElementsAre("MockServer initialized for address server.local", "MOCK: Server::is_on() -> false",
                            "MOCK: Server::is_ping_successful() -> true", "MOCK: Server::hard_restart()",
                            "MOCK: Server::is_on() -> true", "MOCK: Server::on()", "MOCK: Server::hard_off()",
                            "MOCK: Server::off()"));
}

}  // namespace
}  // namespace vantaro::control_unit
