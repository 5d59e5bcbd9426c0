/*
 * Tests the telemetry exporter against fake devices and mock GPIO and lens drivers, stepping its
 * export cycles by hand on a manual clock. Each cycle pauses three times for 100 ms around its SPI
 * reads, then the tick worker sleeps 1 s. The fixture's finish_cycle, next_tick and next_export
 * walk those sleeps, keeping their running count in calls_. series parses the Prometheus text into
 * a map from name with labels to value. The tests cover scheduling by interval, SPI averaging,
 * lens, GPIO and power gauges, heartbeat age, and the stop that a throwing device causes.
 */
#include "telemetry/exporter.hpp"

#include <future>
#include <thread>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "build_info.hpp"
#include "core/misc.hpp"
#include "hardware/mock_gpio.hpp"
#include "hardware/mock_lens_drv.hpp"
#include "support/fake_devices.hpp"
#include "support/log_records.hpp"
#include "support/loopback_port.hpp"
#include "support/manual_clock.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::DeviceEvents;
using testing::ManualClock;
using Series = std::map<std::string, double>;

// Export interval 15 s and rear cameras off; tests overwrite single keys before calling start().
constexpr const char* kConfig = R"(
prometheus:
  stat_export_interval_s: 15
camera:
  rear_cameras_enabled: false
aperture: {pos_min: 0, pos_max: 100}
focus: {pos_min: 0, pos_max: 2800}
zoom: {pos_min: 0, pos_max: 1200}
heartbeat: {timeout_server_restart_mins: 5, timeout_roof_restart_mins: 10, timeout_roof_shutdown_mins: 60}
)";

// Every exported series name carries this prefix.
std::string metric(const std::string& name) { return "vantaro_control_unit_" + name; }

// The exporter on a manual clock. Its tick worker and the SPI group sleep on `clock`, so the test
// walks an export cycle forward pause by pause; the heartbeat listener sleeps on a clock of its own.
class ExporterTest : public ::testing::Test {
protected:
    // Each call rebuilds Prometheus on a fresh port and the exporter. Lens, power manager and
    // listener are kept when already set, so a test can prepare them before starting. Resetting
    // exporter_ first stops the old worker before its Prometheus is replaced. Clearing the
    // recorded sleeps and calls_ makes the sleep indexes count from the new exporter's first
    // pause.
    void start() {
        exporter_.reset();
        prometheus_ = std::make_shared<Prometheus>(testing::free_loopback_port(), latch_, "127.0.0.1");
        if (!lens_) lens_ = std::make_shared<MockLensDrv>(config_);
        if (!power_manager_) {
            const PowerManager::PowerManagerParams params{
                config_, engine_, roof_, server_, {}, holder_, power_off_, camera_, power_clock_, latch_};
            power_manager_ = std::make_shared<PowerManager>(params);
        }
        if (!listener_) {
            listener_ = std::make_shared<HeartbeatListener>(engine_, power_manager_, config_, listener_clock_, latch_);
        }
        clock_.clear_sleeps();
        calls_ = 0;
        exporter_ = std::make_unique<Exporter>(Exporter::ExporterParams{
            config_, prometheus_, gpio_, spi_, lens_, power_manager_, listener_, engine_, clock_, latch_});
    }

    // Walks the cycle in progress through its three SPI pauses to the tick's one-second sleep.
    void finish_cycle() {
        // Each wait needs one more recorded sleep than before. The duration at index calls_ - 1
        // tells which pause was reached.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(clock_.wait_for_sleep_calls(++calls_));
            ASSERT_EQ(clock_.sleeps().at(calls_ - 1), 100ms);
            clock_.advance(100ms);
        }
        // The fourth sleep of a cycle must be the tick's 1 s.
        ASSERT_TRUE(clock_.wait_for_sleep_calls(++calls_));
        ASSERT_EQ(clock_.sleeps().at(calls_ - 1), 1s);
    }
    // Ends the tick's sleep; true when the next tick started an export cycle (left for finish_cycle).
    bool next_tick() {
        // Advancing 1 s wakes the tick. Its next sleep, at index calls_, is 100 ms when it began a
        // cycle, and is then left uncounted for finish_cycle to wait on. It is 1 s when it only
        // ticked.
        clock_.advance(1s);
        EXPECT_TRUE(clock_.wait_for_sleep_calls(calls_ + 1));
        if (clock_.sleeps().at(calls_) == 100ms) return true;  // the first SPI pause
        ++calls_;                                                // the tick's next sleep
        return false;
    }
    // Ticks until an export cycle starts.
    void next_export() {
        // The 60-tick bound is well above the 15-tick interval, so a broken schedule fails here
        // instead of hanging.
        for (int tick = 0; tick < 60; ++tick) {
            if (next_tick()) return;
        }
        FAIL() << "no export cycle within 60 ticks";
    }

    Series series() const {
        Series result;
        // Each sample line reads `name{labels} value`. Splitting at the last space keeps spaces
        // inside label values in the key. For example, `vantaro_control_unit_engine_state 1` maps
        // that name to 1.0.
        std::istringstream text(prometheus_->serialize());
        for (std::string line; std::getline(text, line);) {
            if (line.empty() || line[0] == '#') continue;
            const auto space = line.rfind(' ');
            result[line.substr(0, space)] = std::stod(line.substr(space + 1));
        }
        return result;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        // Matches the prefix `name{`, so a family whose name begins with another's is not counted
        // with it. A family without labels counts zero here.
        for (const auto& [key, value] : series()) n += key.rfind(metric(name) + "{", 0) == 0 ? 1 : 0;
        return n;
    }
    std::size_t spi_reads() const {
        const auto all = events_.events();
        // Counts `spi.read` entries in the event log that the fakes share.
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), "spi.read"));
    }

    testing::LogCapture capture_;
    YAML::Node config_ = YAML::Load(kConfig);
    ManualClock clock_;
    ManualClock listener_clock_;
    ManualClock power_clock_{ManualClock::Mode::AUTO};
    StopLatch latch_;
    DeviceEvents events_;
    std::shared_ptr<gpio::MockGPIO> gpio_ = std::make_shared<gpio::MockGPIO>();
    std::shared_ptr<testing::FakeSpiReader> spi_ = std::make_shared<testing::FakeSpiReader>(events_);
    std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>(events_);
    std::shared_ptr<testing::FakeRoof> roof_ = std::make_shared<testing::FakeRoof>(events_);
    std::shared_ptr<testing::FakeServer> server_ = std::make_shared<testing::FakeServer>(events_);
    std::shared_ptr<testing::FakePowerHolder> holder_ = std::make_shared<testing::FakePowerHolder>(events_);
    std::shared_ptr<testing::FakePowerOffCommand> power_off_ = std::make_shared<testing::FakePowerOffCommand>(events_);
    std::shared_ptr<testing::FakeCameraPower> camera_ = std::make_shared<testing::FakeCameraPower>(events_, power_clock_);
    std::shared_ptr<LensDrvBase> lens_;
    std::shared_ptr<PowerManager> power_manager_;
    std::shared_ptr<HeartbeatListener> listener_;
    std::shared_ptr<Prometheus> prometheus_;
    // Members are destroyed in reverse order, so the worker ends before the clocks, devices and
    // Prometheus declared above it go.
    std::unique_ptr<Exporter> exporter_;  // last: stopped first
    // The number of sleeps already stepped past under the current exporter; it is also the index
    // of the next sleep to check.
    std::size_t calls_ = 0;
};

TEST_F(ExporterTest, ExportsAtOnceThenAtTheFirstTickPastTheInterval) {
    struct Case {
        int interval_s;
        int quiet_ticks;
    };
    // The cycle starts at 0 s and takes 0.3 s; ticks follow at 1.3 s, 2.3 s, ...
    for (const Case c : {Case{15, 14}, Case{1, 0}, Case{0, 0}, Case{-5, 0}}) {
        // With 15 s, the ticks at 1.3 s through 14.3 s are 14 quiet ones; 15.3 s is the first past
        // 15 s and exports. With 1, 0 or a negative interval, the first tick already exports.
        SCOPED_TRACE(c.interval_s);
        config_["prometheus"]["stat_export_interval_s"] = c.interval_s;
        // Cleared per case, so spi_reads counts only this case's reads: 3, then 6.
        events_.clear();
        start();
        finish_cycle();
        EXPECT_EQ(spi_reads(), 3U);
        for (int i = 0; i < c.quiet_ticks; ++i) ASSERT_FALSE(next_tick()) << "tick " << i + 1;
        ASSERT_TRUE(next_tick());
        finish_cycle();
        EXPECT_EQ(spi_reads(), 6U);
    }
    EXPECT_FALSE(latch_.requested());
}

TEST_F(ExporterTest, BuildInformationIsPublishedAtConstruction) {
    start();
    // `{{` is fmt's escape for a literal brace.
    const auto key = fmt::format(R"({}{{build_date="{}",sha="{}"}})", metric("git_info"), build_info::build_date,
                                 build_info::revision);
    EXPECT_EQ(series().at(key), 1.0);
}

// Each expected gauge is the mean of the three scripted readings. FL is (20+21+22)/3 = 21, and 28V
// is (27+28+29.5)/3 = 28.1666667. Both are checked within 1e-5.
TEST_F(ExporterTest, SpiGaugesAreTheMeansOfThreeReadings) {
    // Each field has its own values, so that a field written to the wrong gauge shows.
    spi_->script({{20, 30, 100, 200, 5.0F, 12.0F, 27.0F},
                  {21, 31, 102, 202, 5.1F, 12.1F, 28.0F},
                  {22, 32, 104, 204, 5.2F, 12.2F, 29.5F}});
    start();
    finish_cycle();
    const auto values = series();
    const std::pair<std::string, double> expected[] = {
        {R"(temperature{position="FL"})", 21.0}, {R"(temperature{position="FR"})", 31.0},
        {R"(brightness{position="FL"})", 102.0}, {R"(brightness{position="FR"})", 202.0},
        {R"(voltage{source="5V"})", 5.1},        {R"(voltage{source="12V"})", 12.1},
        {R"(voltage{source="28V"})", 28.1666667},
    };
    for (const auto& [key, value] : expected) EXPECT_NEAR(values.at(metric(key)), value, 1e-5) << key;
}

TEST_F(ExporterTest, AveragingNothingFailsTheCheck) {
    try {
        // An empty input must throw ensure_error. FAIL is reached only when it does not.
        Exporter::average_readings({});
        FAIL();
    } catch (const ensure_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("src/telemetry/exporter.cpp:"), std::string::npos) << text;
        EXPECT_NE(text.find("`values.size() > 0`"), std::string::npos) << text;
    }
}

TEST_F(ExporterTest, LensSeriesForThreeOrFiveCameras) {
    // Rear cameras off gives 3 lens series per family, on gives 5. The RR zoom set below shows
    // only in the second case.
    for (const bool rear : {false, true}) {
        SCOPED_TRACE(rear);
        config_["camera"]["rear_cameras_enabled"] = rear;
        // Rebuilt after the config change, because start() keeps a lens that is already set.
        lens_ = std::make_shared<MockLensDrv>(config_);
        lens_->set_aperture(CameraPosition::FR, 42);
        lens_->set_zoom(CameraPosition::RR, 7);
        lens_->ir_cut_on(CameraPosition::FL);
        start();
        finish_cycle();
        for (const char* name : {"aperture", "focus", "zoom", "ircut"}) EXPECT_EQ(count(name), rear ? 5U : 3U) << name;
        const auto values = series();
        EXPECT_EQ(values.at(metric(R"(aperture{position="FR"})")), 42);
        EXPECT_EQ(values.at(metric(R"(ircut{position="FL"})")), 1);
        EXPECT_EQ(values.at(metric(R"(ircut{position="FR"})")), 0);
        EXPECT_EQ(values.count(metric(R"(zoom{position="RR"})")), rear ? 1U : 0U);
    }
}

TEST_F(ExporterTest, FortyPinSeriesAndANewSeriesWhenAModeChanges) {
    // Interval 0 makes the very next tick export.
    config_["prometheus"]["stat_export_interval_s"] = 0;
    gpio_->set_pin_mode(7, 1);
    gpio_->write_pin(7, 1);
    start();
    finish_cycle();
    // One series per pin, 40 in all.
    EXPECT_EQ(count("gpio_pin"), 40U);
    const auto pin7_output = metric(R"(gpio_pin{mode="1",name="MOCK_PIN_7",pin_number="7"})");
    EXPECT_EQ(series().at(pin7_output), 1);
    EXPECT_EQ(series().count(metric(R"(gpio_pin{mode="0",name="MOCK_PIN_40",pin_number="40"})")), 1U);

    // A new mode is a new label set. The family then holds 41 series, because the mode-1 series of
    // pin 7 stays.
    gpio_->set_pin_mode(7, 0);
    gpio_->write_pin(7, 0);
    ASSERT_TRUE(next_tick());
    finish_cycle();
    EXPECT_EQ(count("gpio_pin"), 41U);
    EXPECT_EQ(series().at(pin7_output), 1);  // the old series keeps its last value
    EXPECT_EQ(series().at(metric(R"(gpio_pin{mode="0",name="MOCK_PIN_7",pin_number="7"})")), 0);
}

// In each group, a gauge must read 1 when it is listed in the case's `set` and 0 otherwise, so
// exactly one gauge per group is set.
TEST_F(ExporterTest, PowerGaugesShowExactlyOneValuePerGroup) {
    const std::vector<std::string> groups[] = {
        {"requested_server_state_on", "requested_server_state_off"},
        {"server_state_on", "server_state_off", "server_state_booting", "server_state_shutting_down"},
        {"server_action_none", "server_action_force_reset"},
        {"requested_roof_state_on", "requested_roof_state_off"},
        {"roof_action_none", "roof_action_reset", "roof_action_force_shutdown", "roof_action_force_reset"},
    };
    struct Case {
        std::string name;
        bool server_on_at_start;
        std::function<void(PowerManager&)> prepare;
        std::set<std::string> set;
    };
    const Case cases[] = {
        {"ServerPoweredAtStartIsBooting", true, nullptr,
         {"requested_server_state_on", "server_state_booting", "server_action_none", "requested_roof_state_on",
          "roof_action_none"}},
        {"ShutdownAndForcedActionsScheduled", false,
         [](PowerManager& manager) {
             manager.schedule_roof_shutdown();
             manager.schedule_server_force_reset();
             manager.schedule_roof_force_shutdown();
         },
         {"requested_server_state_off", "server_state_off", "server_action_force_reset", "requested_roof_state_off",
          "roof_action_force_shutdown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exporter is reset first, because it holds the listener and the power manager.
        exporter_.reset();
        listener_.reset();
        // Set before start() rebuilds the manager; the first case expects a pin that is on at
        // start to read as booting.
        server_->pin_on = c.server_on_at_start;
        power_manager_.reset();
        start();
        if (c.prepare) {
            c.prepare(*power_manager_);
            // Rebuilt so that its first cycle begins after the schedule calls. A cycle started
            // earlier could have read the state before them.
            exporter_.reset();
            start();
        }
        finish_cycle();
        const auto values = series();
        for (const auto& group : groups) {
            for (const auto& name : group) EXPECT_EQ(values.at(metric(name)), c.set.count(name)) << name;
        }
    }
}

// While another thread keeps switching the requested server state, every cycle shows exactly one of
// its two gauges: the group reads the manager's state once, not once per gauge.
TEST_F(ExporterTest, PowerGaugesOfACycleComeFromOneReading) {
    config_["prometheus"]["stat_export_interval_s"] = 0;
    start();
    finish_cycle();
    spdlog::default_logger()->set_level(spdlog::level::info);  // each switch logs at debug level
    // Stopped and joined when the test leaves, also by a failed assertion.
    std::jthread switcher([this](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            power_manager_->set_requested_server_state(ServerState::OFF);
            power_manager_->set_requested_server_state(ServerState::ON);
        }
    });
    // Two hundred cycles give the switcher many chances to land between the two gauges.
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_TRUE(next_tick());
        finish_cycle();
        const auto values = series();
        ASSERT_EQ(values.at(metric("requested_server_state_on")) + values.at(metric("requested_server_state_off")), 1)
            << "cycle " << cycle;
    }
}

TEST_F(ExporterTest, HeartbeatAgeInWholeSecondsAndEngineState) {
    engine_->on = true;
    start();
    finish_cycle();
    EXPECT_EQ(series().at(metric("last_heartbeat_secs")), 0);
    EXPECT_EQ(series().at(metric("engine_state")), 1);

    // The next cycle starts at 15.3 s, the one after at 30.6 s.
    engine_->on = false;
    next_export();
    finish_cycle();
    EXPECT_EQ(series().at(metric("last_heartbeat_secs")), 15);
    EXPECT_EQ(series().at(metric("engine_state")), 0);

    // Heartbeat age drops fractions: the export at 15.3 s reads 15 before any heartbeat. A
    // heartbeat at listener time 10 s and the export at 30.6 s give 20.
    listener_clock_.advance(10s);
    listener_->heartbeat();
    next_export();
    finish_cycle();
    EXPECT_EQ(series().at(metric("last_heartbeat_secs")), 20);
}

TEST_F(ExporterTest, AThrowingDeviceStopsTheServiceOnceEveryGroupHasEnded) {
    std::promise<void> queried;
    // The promise signals that the engine was queried. The engine.query event is set to fail, and
    // the critical log checked below shows that it did.
    engine_->queried = [&] { queried.set_value(); };
    events_.fail("engine.query");
    spi_->script({{20, 30, 100, 200, 5, 12, 28}});
    start();
    ASSERT_EQ(queried.get_future().wait_for(10s), std::future_status::ready);
    // The first recorded sleep is the SPI group's first pause. The latch is not yet requested
    // while that group still runs.
    ASSERT_TRUE(clock_.wait_for_sleep_calls(1));
    EXPECT_FALSE(latch_.requested());
    // The SPI group is not cut short by the engine's failure.
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(clock_.wait_for_sleep_calls(i));
        clock_.advance(100ms);
    }
    // The stop comes with status 1, only after the SPI group finished its three pauses.
    EXPECT_EQ(latch_.wait_for(10s), 1);
    EXPECT_EQ(series().at(metric(R"(temperature{position="FL"})")), 20);
    std::vector<std::string> critical;
    for (const auto& record : testing::log_records(capture_)) {
        if (record.level == spdlog::level::critical) critical.push_back(record.module + ": " + record.message);
    }
    EXPECT_EQ(critical, std::vector<std::string>{"Exporter: engine.query failed"});
    exporter_.reset();  // the tick worker has ended; nothing is left to join
    // Only the first cycle's three reads ran; no second cycle started after the failure.
    EXPECT_EQ(spi_reads(), 3U);
}

}  // namespace
}  // namespace vantaro::control_unit
