/*
 * Tests the lens driver, which steps aperture, focus and zoom motors and pulses an IR-cut filter
 * through an I/O expander per camera on a simulated I2C bus, and keeps positions in a status file
 * through State. The fixture serves camera FL at 0x20. make_driver writes the start positions to
 * the status file and registers one simulated motor per axis, using the pins and patterns from the
 * same configuration, so the bus can track where each motor really stands. The driver keeps the
 * bus, clock and stop token it was built with. Any test that swaps these or injects bus failures
 * must do so before make_driver.
 */
#include "hardware/lens_drv.hpp"

#include <climits>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/misc.hpp"
#include "core/setting.hpp"
#include "core/stop_latch.hpp"
#include "hardware/mock_lens_drv.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/sim_i2c_bus.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::SimI2CBus;
using Op = SimI2CBus::Op;
using Strings = std::vector<std::string>;

// Pins 0–15 span the two 8-bit output registers 2 and 3. The focus and zoom end stops are input
// pins 6 and 7 of register 0, and focus reads ok at 1 while zoom reads ok at 0. In a step pattern
// the last digit drives the first listed pin.
constexpr const char* kConfig = R"(
global:
  interface: /dev/i2c-sim
aperture:
  pos_min: -10
  pos_max: 50
  pins: [0, 1, 2, 3]
  step_sequence: ["0011", "0110", "1100", "1001"]
  delay_us: 1
focus:
  pos_min: 10
  pos_max: 100
  pins: [8, 9, 10, 11]
  step_sequence: ["0011", "0110", "1100", "1001"]
  delay_us: 1
  control_pin: 6
  control_ok_logic: 1
zoom:
  pos_min: 0
  pos_max: 100
  pins: [12, 13, 14, 15]
  step_sequence: ["0001", "0010", "0100", "1000"]
  delay_us: 1
  control_pin: 7
  control_ok_logic: 0
ircut:
  pins: [4, 5]
  on_logic: ["01", "11"]
  off_logic: ["10"]
  delay_us: 1
lens_drv:
  reset_max_attempts: 2
camera:
  rear_cameras_enabled: false
  FL: 0x20
  FR: 0x21
  FC: 0x22
)";

constexpr int FL = 0x20;
constexpr CameraPosition cam = CameraPosition::FL;
// The order matches the add_motor calls in make_driver, which is how the bus indexes a camera's
// motors.
enum Motor : std::size_t { APERTURE, FOCUS, ZOOM };

YAML::Node sequence_of(std::initializer_list<const char*> items) {
    YAML::Node node;
    for (const char* item : items) node.push_back(item);
    return node;
}

// Messages of one module at one level.
Strings testing_messages(testing::LogCapture& capture, spdlog::level::level_enum level,
                         const std::string& module = "LensDrv") {
    // Each captured line is parsed as JSON and kept only if both its level and its "module" field
    // match.
    Strings result;
    for (const auto& line : capture.lines()) {
        const auto record = nlohmann::json::parse(line.text);
        if (line.level == level && record["module"] == module) result.push_back(record["message"]);
    }
    return result;
}

// Returns the text of a std::runtime_error, or an empty string when nothing is thrown. Other
// exception types pass through.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Camera FL with its three motors on the simulated bus; the end stops read "ok" unless a
// test trips them.
class LensDrvTest : public ::testing::Test {
protected:
    LensDrvTest() {
        for (int address : {0x20, 0x21, 0x22}) bus->add_chip(address);
        bus->set_register(FL, 0, 0x40);  // focus end stop (pin 6) ok high, zoom (pin 7) ok low
    }

    // Positions restored from the status file, and where the motors physically stand.
    void make_driver(int aperture = 0, int focus = 10, int zoom = 0, int ircut = 0) {
        // The file is keyed by camera name and stores each position as a string. It must exist
        // before the driver is built, because the driver reads it then.
        testing::write_file(dir / "status.json",
                            fmt::format(R"({{"FL": {{"aperture": "{}", "focus": "{}", "zoom": "{}", "ircut": "{}"}}}})",
                                        aperture, focus, zoom, ircut));
        state = std::make_shared<State>(dir / "status.json");
        const auto& c = config;
        bus->add_motor(FL, c["aperture"]["pins"].as<std::vector<int>>(),
                       c["aperture"]["step_sequence"].as<Strings>(), aperture);
        bus->add_motor(FL, c["focus"]["pins"].as<std::vector<int>>(), c["focus"]["step_sequence"].as<Strings>(), focus);
        bus->add_motor(FL, c["zoom"]["pins"].as<std::vector<int>>(), c["zoom"]["step_sequence"].as<Strings>(), zoom);
        // This overload takes the fixture's clock and stop token, so the step waits and the stop
        // are under the test's control.
        driver = std::make_unique<LensDrv>(config, state, bus, *step_clock, stop_token);
    }

    std::array<int, 3> positions() const {
        return {driver->aperture(cam), driver->focus(cam), driver->zoom(cam)};
    }
    std::array<int, 3> motors() const {
        return {bus->motor_position(FL, APERTURE), bus->motor_position(FL, FOCUS), bus->motor_position(FL, ZOOM)};
    }
    // A fresh State over the same file shows what the driver wrote to disk, not what it holds in
    // memory.
    std::optional<int> saved(const std::string& key) const { return State(dir / "status.json").get<int>(key); }
    void initialise() {
        ASSERT_TRUE(driver->init_camera(driver->camera_context(cam)));
        // Clearing the log after set-up leaves only the transfers of the action under test.
        bus->clear_log();
    }
    std::vector<std::string> messages(spdlog::level::level_enum level, const std::string& module = "LensDrv") {
        return testing_messages(capture, level, module);
    }

    testing::TempDir dir;
    testing::LogCapture capture;
    YAML::Node config = YAML::Load(kConfig);
    std::shared_ptr<SimI2CBus> bus = std::make_shared<SimI2CBus>();
    std::shared_ptr<State> state;
    Clock* step_clock = &steady_clock();
    // A default std::stop_token has no stop state, so stop_requested() stays false.
    std::stop_token stop_token;  // the service's stop, for the tests that request it
    std::unique_ptr<LensDrv> driver;
};

// --- configuration -------------------------------------------------------------------

TEST(LensDrvSteps, PatternsMapTheLastDigitToTheFirstPin) {
    using Step = LensDrv::Step;
    // For pins 4–7, "0011" maps its last two digits to pins 4 and 5, and "1000" maps its first
    // digit to pin 7.
    EXPECT_EQ(LensDrv::parse_step_sequence({4, 5, 6, 7}, {"0011", "1000"}),
              (LensDrv::StepSequence{Step{{4, true}, {5, true}, {6, false}, {7, false}},
                                     Step{{4, false}, {5, false}, {6, false}, {7, true}}}));
    // With no patterns, pin 16 is never checked.
    EXPECT_TRUE(LensDrv::parse_step_sequence({16}, {}).empty());  // pins are checked per pattern
}

enum class Error { ENSURE, INVALID_ARGUMENT, OUT_OF_RANGE, YAML };

struct ConfigCase {
    std::string name;
    std::function<void(YAML::Node&)> change;
    Error error;
    std::string text;
    // Empty for the YAML cases, which raise no configuration error.
    std::string key = "";  // the key a refused pattern is reported under
};

// Lets gtest print the case name instead of the bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class LensDrvConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LensDrvConfig, RefusesBadSettings) {
    const auto& c = GetParam();
    YAML::Node config = YAML::Load(kConfig);
    c.change(config);
    testing::TempDir dir;
    auto state = std::make_shared<State>(dir / "status.json");
    try {
        // This constructor takes no clock or stop token. Only the exception is of interest.
        LensDrv driver(config, state, std::make_shared<SimI2CBus>());
        FAIL() << "constructed";
    } catch (const std::exception& e) {
        // A refused pattern is a configuration error naming its key, with the cause's own words after it.
        const std::string what = e.what();
        switch (c.error) {
            case Error::ENSURE:
                EXPECT_NE(dynamic_cast<const ConfigError*>(&e), nullptr) << what;
                // rfind(..., 0) == 0 checks that the message starts with the key.
                EXPECT_EQ(what.rfind(c.key + ": Condition failed at ", 0), 0U) << what;
                EXPECT_NE(what.find("lens_drv.cpp:"), std::string::npos) << what;
                break;
            case Error::INVALID_ARGUMENT:
            case Error::OUT_OF_RANGE:
                // std::stoi's refusals, both "stoi".
                EXPECT_NE(dynamic_cast<const ConfigError*>(&e), nullptr) << what;
                EXPECT_EQ(what, c.key + ": stoi");
                break;
            case Error::YAML:
                EXPECT_NE(dynamic_cast<const YAML::Exception*>(&e), nullptr) << what;
                break;
        }
        // For the stoi and YAML cases the text is empty, and find("") returns 0, so this check
        // always passes for them.
        EXPECT_NE(what.find(c.text), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LensDrvConfig,
    ::testing::Values(
        ConfigCase{"PatternTooShort", [](YAML::Node& c) { c["focus"]["step_sequence"] = sequence_of({"010"}); },
                   Error::ENSURE, "`seq_str.size() == pins.size()`", "focus.step_sequence"},
        ConfigCase{"PinAbove15", [](YAML::Node& c) { c["zoom"]["pins"][3] = 16; }, Error::ENSURE,
                   "`pin_num >= 0 && pin_num < 16`", "zoom.step_sequence"},
        ConfigCase{"NegativePin", [](YAML::Node& c) { c["aperture"]["pins"][0] = -1; }, Error::ENSURE,
                   "`pin_num >= 0 && pin_num < 16`", "aperture.step_sequence"},
        // Both IR-cut lists are checked in full although only their first pattern is used.
        ConfigCase{"UnusedIrCutPatternTooLong",
                   [](YAML::Node& c) { c["ircut"]["off_logic"] = sequence_of({"10", "101"}); }, Error::ENSURE,
                   "`seq_str.size() == pins.size()`", "ircut.off_logic"},
        ConfigCase{"NotBinary", [](YAML::Node& c) { c["ircut"]["on_logic"] = sequence_of({"x1"}); },
                   Error::INVALID_ARGUMENT, "", "ircut.on_logic"},
        ConfigCase{"TooManyDigits",
                   [](YAML::Node& c) {
                       YAML::Node pins;
                       // 33 pins match the 33 digits, so the size check passes. The value 2^32
                       // exceeds int, so stoi reports out of range.
                       for (int i = 0; i < 33; ++i) pins.push_back(0);
                       c["ircut"]["pins"] = pins;
                       c["ircut"]["on_logic"] = sequence_of({"100000000000000000000000000000000"});
                   },
                   Error::OUT_OF_RANGE, "", "ircut.on_logic"},
        ConfigCase{"MissingKey", [](YAML::Node& c) { c["lens_drv"].remove("reset_max_attempts"); }, Error::YAML, ""},
        ConfigCase{"RearAddressesNeededWhenEnabled",
                   [](YAML::Node& c) {
                       // Only RL is given. The other rear addresses are then missing and reading
                       // them throws a YAML exception.
                       c["camera"]["rear_cameras_enabled"] = true;
                       c["camera"]["RL"] = 0x23;
                   },
                   Error::YAML, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(LensDrvTest, OnlyServedCamerasCanBeAddressed) {
    make_driver();
    EXPECT_FALSE(driver->rear_cameras_enabled());
    // Disabled rear cameras and out-of-range positions are refused with a runtime_error before any
    // bus call.
    EXPECT_EQ(error_of([&] { driver->aperture(CameraPosition::RL); }), "Rear cameras not enabled");
    EXPECT_EQ(error_of([&] { driver->ir_cut_on(CameraPosition::RR); }), "Rear cameras not enabled");
    EXPECT_EQ(error_of([&] { driver->set_focus(static_cast<CameraPosition>(5), 20); }), "Invalid camera position");
    EXPECT_TRUE(bus->log().empty());
}

TEST(LensDrvExample, TheShippedConfigurationBuildsBothDrivers) {
    // The path comes from a compile definition that points at the source tree.
    const auto config = YAML::LoadFile(std::string(CONTROL_UNIT_SOURCE_DIR) + "/config/config.yaml");
    testing::TempDir dir;
    LensDrv driver(config, std::make_shared<State>(dir / "status.json"), std::make_shared<SimI2CBus>());
    // The mock, built from the same file, must agree with the real driver.
    MockLensDrv mock(config);
    EXPECT_EQ(driver.rear_cameras_enabled(), mock.rear_cameras_enabled());
    EXPECT_EQ(driver.focus(CameraPosition::FC), mock.focus(CameraPosition::FC));
}

// --- board set-up ----------------------------------------------------------------------

TEST_F(LensDrvTest, InitialisationOpensResetsAndConfiguresTheBoardOnce) {
    make_driver();
    const auto context = driver->camera_context(cam);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver->init_camera(context));
    // Set-up must take at least 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // 0xc0 on register 6 sets bits 6 and 7, the two end-stop pins. The pin directions and levels
    // are then read back and written again.
    EXPECT_EQ(bus->log(), (Strings{"open", "0x20 slave",
                                   "0x20 w2=00", "0x20 w3=00",            // outputs low
                                   "0x20 w6=c0", "0x20 w7=00",            // modes
                                   "0x20 r6", "0x20 r7", "0x20 w6=c0", "0x20 w7=00",  // pin directions
                                   "0x20 r2", "0x20 r3", "0x20 w2=00", "0x20 w3=00"}));  // pin levels
    bus->clear_log();
    // Once set up, a second call touches the bus not at all.
    EXPECT_TRUE(driver->init_camera(context));
    EXPECT_TRUE(bus->log().empty());

    // Closing forces a fresh set-up that starts by releasing the old descriptor.
    EXPECT_TRUE(driver->close_camera(context));
    // Closing twice reports false the second time.
    EXPECT_FALSE(driver->close_camera(context));
    bus->clear_log();
    ASSERT_TRUE(driver->init_camera(context));
    EXPECT_EQ(bus->log().front(), "open");
    EXPECT_EQ(bus->open_descriptors(), 1);
}

TEST_F(LensDrvTest, InitialisationFailuresAreNamed) {
    struct Case {
        std::function<void()> inject;
        std::string message;
    };
    const Case cases[] = {
        {[&] { bus->refuse_slave(FL); }, "Cannot open `FL`"},
        {[&] { bus->fail(FL, 3, Op::WRITE, 0, 2); }, "Cannot initialize `FL` due to camera reset"},
        {[&] { bus->fail(FL, 6, Op::WRITE, 0, 1); }, "Cannot initialize `FL` due to mode register 0"},
        {[&] { bus->fail(FL, 7, Op::WRITE, 0, 1); }, "Cannot initialize `FL` due to mode register 1"},
        {[&] { bus->fail(FL, 7, Op::WRITE, 1, 1); }, "Cannot initialize `FL` due to camera initialization"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::LogCapture lines;
        // Each case needs a fresh bus with its failure in place before the driver takes the bus.
        bus = std::make_shared<SimI2CBus>();
        bus->add_chip(FL);
        c.inject();
        // Aperture starts at 3, so a refused move to 5 is visible in memory, on the motor and in
        // the file.
        make_driver(3);
        // A move on a board that cannot be set up changes and saves nothing.
        EXPECT_FALSE(driver->set_aperture(cam, 5));
        EXPECT_EQ(driver->aperture(cam), 3);
        EXPECT_EQ(motors()[APERTURE], 3);
        EXPECT_EQ(saved("FL.aperture"), 3);
        // Each failure logs exactly one error. The reset case fails both writes to register 3
        // allowed by reset_max_attempts: 2. The last case fails the second write to register 7,
        // which is the pin-direction write after the mode write.
        EXPECT_EQ(testing_messages(lines, spdlog::level::err), Strings{c.message});
        EXPECT_FALSE(driver->camera_context(cam)->initialized_);
        driver.reset();
    }
}

TEST_F(LensDrvTest, OutputResetRetriesAFixedNumberOfTimes) {
    // Three attempts, then zero, for which no write may be tried at all.
    for (int attempts : {3, 0}) {
        SCOPED_TRACE(attempts);
        config["lens_drv"]["reset_max_attempts"] = attempts;
        bus = std::make_shared<SimI2CBus>();
        bus->add_chip(FL);
        // With no count given, every write to register 2 fails. The log marks a failed transfer
        // with " !".
        bus->fail(FL, 2, Op::WRITE);
        make_driver();
        // Opens the chip directly, so reset_outputs runs without the set-up's own reset.
        ASSERT_TRUE(driver->camera_context(cam)->pca_->open());
        bus->clear_log();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(driver->reset_outputs(cam));
        const auto log = bus->log();
        EXPECT_EQ(std::count(log.begin(), log.end(), "0x20 w2=00 !"), attempts);
        // Register 3 is written once, and only when at least one attempt was made.
        EXPECT_EQ(std::count(log.begin(), log.end(), "0x20 w3=00"), attempts > 0 ? 1 : 0);
        if (attempts > 1) {
            // Three attempts leave two gaps, so at least 20 ms pass.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10 * (attempts - 1)));
        }
        driver.reset();
    }
}

// --- moves ------------------------------------------------------------------------------

struct MoveCase {
    std::string name;
    std::array<int, 3> start;  // aperture, focus, zoom
    int focus_end_stop;        // the focus end stop trips at or below this motor position
    std::function<bool(LensDrvBase&)> move;
    std::array<int, 3> end;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class LensDrvMove : public LensDrvTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(LensDrvMove, StepsWithinLimitsAndEndStops) {
    const auto& c = GetParam();
    // The last argument makes the pin read high while the motor is away from the end stop. With
    // INT_MIN the end stop never trips.
    bus->add_end_stop(FL, 6, FOCUS, c.focus_end_stop, true);
    make_driver(c.start[0], c.start[1], c.start[2]);
    EXPECT_TRUE(c.move(*driver));
    EXPECT_EQ(positions(), c.end);
    EXPECT_EQ(motors(), c.end);  // every pattern written was the motor's next or previous one
    // Zero on both output registers means every coil was released after the move.
    EXPECT_EQ(bus->register_value(FL, 2), 0);
    EXPECT_EQ(bus->register_value(FL, 3), 0);
    EXPECT_EQ(saved("FL.aperture"), c.end[0]);
    EXPECT_EQ(saved("FL.focus"), c.end[1]);
    EXPECT_EQ(saved("FL.zoom"), c.end[2]);
    EXPECT_TRUE(messages(spdlog::level::warn).empty());
}

// Focus starting at 5 lies below pos_min 10, so it may only move up. The aperture wrap cases reach
// pattern indices 7 mod 4 = 3 and -3, which counts as 1. A delta of INT_MAX from zoom 90 must stop
// at 100 without overflow, and INT_MIN from aperture -5 must stop at -10. A focus move down from
// 80 stops where the end stop trips at 40, while a move up from 20, which starts on that end stop,
// still reaches 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, LensDrvMove,
    ::testing::Values(
        MoveCase{"StopsAtTheUpperLimit", {0, 10, 98}, INT_MIN, [](LensDrvBase& d) { return d.set_zoom(cam, 150); },
                 {0, 10, 100}},
        MoveCase{"ToTheCurrentPositionMakesNoStep", {0, 10, 0}, INT_MIN,
                 [](LensDrvBase& d) { return d.set_focus(cam, 10); }, {0, 10, 0}},
        MoveCase{"BelowTheLowerLimitCannotMoveFurtherDown", {0, 5, 0}, INT_MIN,
                 [](LensDrvBase& d) { return d.set_focus(cam, 0); }, {0, 5, 0}},
        MoveCase{"BelowTheLowerLimitMovesUp", {0, 5, 0}, INT_MIN,
                 [](LensDrvBase& d) { return d.set_focus(cam, 20); }, {0, 20, 0}},
        MoveCase{"PatternIndexWrapsUpwards", {6, 10, 0}, INT_MIN,
                 [](LensDrvBase& d) { return d.move_aperture(cam, 1); }, {7, 10, 0}},
        MoveCase{"PatternIndexWrapsBelowZero", {0, 10, 0}, INT_MIN,
                 [](LensDrvBase& d) { return d.move_aperture(cam, -3); }, {-3, 10, 0}},
        MoveCase{"EndStopEndsAMoveDown", {0, 80, 0}, 40, [](LensDrvBase& d) { return d.set_focus(cam, 10); },
                 {0, 40, 0}},
        MoveCase{"EndStopDoesNotHoldAMoveUp", {0, 20, 0}, 50, [](LensDrvBase& d) { return d.set_focus(cam, 30); },
                 {0, 30, 0}},
        MoveCase{"HugeDeltaUpStopsAtTheLimit", {0, 10, 90}, INT_MIN,
                 [](LensDrvBase& d) { return d.move_zoom(cam, INT_MAX); }, {0, 10, 100}},
        MoveCase{"HugeDeltaDownStopsAtTheLimit", {-5, 10, 0}, INT_MIN,
                 [](LensDrvBase& d) { return d.move_aperture(cam, INT_MIN); }, {-10, 10, 0}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LensDrvTest, StepsAreWrittenOneAtATimeWithTheDelay) {
    // A 3 ms delay is large enough to measure between the step times the bus records.
    config["aperture"]["delay_us"] = 3000;
    make_driver();
    initialise();
    // From position 0 the motor steps through patterns 1, 2 and 3. On pins 0–3, "0110", "1100" and
    // "1001" give 0x06, 0x0c and 0x09 on register 2. Pattern 0 is not written again.
    ASSERT_TRUE(driver->set_aperture(cam, 3));
    // One read-modify-write of the output registers per step, then all outputs low.
    EXPECT_EQ(bus->log(), (Strings{"0x20 r2", "0x20 r3", "0x20 w2=06", "0x20 r2", "0x20 r3", "0x20 w2=0c",
                                   "0x20 r2", "0x20 r3", "0x20 w2=09", "0x20 w2=00", "0x20 w3=00"}));
    const auto times = bus->motor_step_times(FL, APERTURE);
    ASSERT_EQ(times.size(), 3U);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::microseconds(3000));
    }
}

TEST_F(LensDrvTest, FailuresDuringAMoveStopItReleaseTheOutputsAndSave) {
    struct Case {
        std::string name;
        std::function<void()> inject;
        std::function<bool()> move;
        int focus, aperture;
        spdlog::level::level_enum level;
        std::string message;
        bool initialized;
    };
    // Skipping two writes and failing the third leaves the aperture at 2. A failed end-stop read
    // stops focus before its first step. When register 3 cannot be written, the aperture reaches 2
    // but the release fails, the error is critical and the board is marked not set up.
    const Case cases[] = {
        {"WriteFailsAtTheThirdStep", [&] { bus->fail(FL, 2, Op::WRITE, 2, 1); },
         [&] { return driver->set_aperture(cam, 5); }, 10, 2, spdlog::level::warn,
         "Cannot write to PCA9555 chip `FL`, aperture=2", true},
        {"EndStopUnreadable", [&] { bus->fail(FL, 0, Op::READ); }, [&] { return driver->set_focus(cam, 50); }, 10, 0,
         spdlog::level::err, "Cannot read from PCA9555 chip `FL`, focus=10", true},
        {"OutputsCannotBeReleased", [&] { bus->fail(FL, 3, Op::WRITE); },
         [&] { return driver->set_aperture(cam, 2); }, 10, 2, spdlog::level::critical,
         "Cannot reset PCA9555 chip `FL`, aperture=2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture lines;
        bus = std::make_shared<SimI2CBus>();
        bus->add_chip(FL);
        // The fixture constructor set the end-stop levels only on the bus it made, so the fresh
        // bus needs them again.
        bus->set_register(FL, 0, 0x40);
        make_driver();
        initialise();
        c.inject();
        EXPECT_FALSE(c.move());
        EXPECT_EQ(driver->focus(cam), c.focus);
        EXPECT_EQ(driver->aperture(cam), c.aperture);
        EXPECT_EQ(saved("FL.aperture"), c.aperture);
        EXPECT_EQ(bus->register_value(FL, 2), 0);
        EXPECT_EQ(motors()[APERTURE], c.aperture);
        EXPECT_EQ(testing_messages(lines, c.level), Strings{c.message});
        EXPECT_EQ(driver->camera_context(cam)->initialized_, c.initialized);
        driver.reset();
    }
}

TEST_F(LensDrvTest, ABoardMarkedUninitialisedIsSetUpAgainByTheNextMove) {
    make_driver();
    initialise();
    bus->fail(FL, 3, Op::WRITE, 0, 2);  // both reset attempts after the move
    EXPECT_FALSE(driver->set_aperture(cam, 1));
    bus->clear_log();
    // The next move sees the board marked not set up, so it closes the old descriptor and reopens
    // before stepping.
    EXPECT_TRUE(driver->set_aperture(cam, 2));
    const auto log = bus->log();
    ASSERT_GE(log.size(), 3U);
    EXPECT_EQ((Strings{log[0], log[1], log[2]}), (Strings{"0x20 close", "open", "0x20 slave"}));
    EXPECT_EQ(motors()[APERTURE], 2);
}

TEST_F(LensDrvTest, ConcurrentRelativeMovesKeepEveryDelta) {
    config["aperture"]["delay_us"] = 200;
    make_driver();
    initialise();
    std::vector<std::thread> threads;
    // Four +5 moves over a 200 µs step delay must add up to 20. A move that used a stale position
    // would lose a delta.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(driver->move_aperture(cam, 5)); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(driver->aperture(cam), 20);
    EXPECT_EQ(motors()[APERTURE], 20);
}

TEST_F(LensDrvTest, ApertureResetDeclaresTheMinimumWithoutTouchingTheBoard) {
    make_driver(30);
    // The aperture has no end stop. Its reset declares pos_min -10 and saves it without any
    // transfer.
    EXPECT_TRUE(driver->reset_aperture(cam));
    EXPECT_EQ(driver->aperture(cam), -10);
    EXPECT_EQ(saved("FL.aperture"), -10);
    EXPECT_TRUE(bus->log().empty());
}

// --- homing -----------------------------------------------------------------------------

struct HomingCase {
    std::string name;
    bool focus;
    int start;
    int trip_at;  // the end stop is active while the motor stands at or below this
    bool result;
    int position;
    int motor;
};

void PrintTo(const HomingCase& c, std::ostream* os) { *os << c.name; }

class LensDrvHoming : public LensDrvTest, public ::testing::WithParamInterface<HomingCase> {};

// Each case starts on a fresh driver whose board has never been opened, as after a restart.
TEST_P(LensDrvHoming, FindsTheEndStopFromAFreshStart) {
    // Homing from 10 with the trip at 60 backs off to 100 and runs down 40 steps. Zoom without a
    // trip runs pos_max = 100 steps down from 50 to -50 and declares 0. A trip at 200 covers the
    // whole range, so the back-off ends at 100 still on the end stop and fails.
    const auto& c = GetParam();
    // Focus reads high while away from its end stop, zoom low.
    if (c.focus) {
        bus->add_end_stop(FL, 6, FOCUS, c.trip_at, true);
        make_driver(0, c.start, 0);
    } else {
        bus->add_end_stop(FL, 7, ZOOM, c.trip_at, false);
        make_driver(0, 10, c.start);
    }
    EXPECT_EQ(c.focus ? driver->reset_focus(cam) : driver->reset_zoom(cam), c.result);
    // position is the driver's declared value and motor is where the simulated motor stands. They
    // differ after a successful homing.
    EXPECT_EQ(c.focus ? driver->focus(cam) : driver->zoom(cam), c.position);
    EXPECT_EQ(motors()[c.focus ? FOCUS : ZOOM], c.motor);
    if (c.result) {
        EXPECT_EQ(saved(c.focus ? "FL.focus" : "FL.zoom"), c.position);
    }
    // Limits and end stops apply again after homing.
    const auto context = driver->camera_context(cam);
    // Homing lifts the limits and the end-stop check while it runs, and both must be back in force
    // afterwards.
    EXPECT_TRUE(context->limits_enabled_);
    EXPECT_TRUE(context->stop_on_control_pin_);
    EXPECT_TRUE(messages(spdlog::level::warn).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LensDrvHoming,
    ::testing::Values(
        // Backs off up to the limit, then runs down until the end stop trips after 40 steps.
        HomingCase{"FocusStartingOnItsEndStop", true, 10, 60, true, 10, 60},
        HomingCase{"FocusAwayFromItsEndStop", true, 70, 30, true, 10, 30},
        // Without a trip within pos_max steps the minimum is declared all the same.
        HomingCase{"ZoomWithoutEndStop", false, 50, -1000, true, 0, -50},
        HomingCase{"BackOffStaysOnTheEndStop", true, 10, 200, false, 100, 100}),
    [](const auto& info) { return info.param.name; });

TEST_F(LensDrvTest, HomingFailsQuietlyWhenTheEndStopCannotBeRead) {
    make_driver(0, 40);
    bus->fail(FL, 0, Op::READ);
    EXPECT_FALSE(driver->reset_focus(cam));
    EXPECT_EQ(driver->focus(cam), 40);
    // Unlike a move, a homing run that cannot read its end stop logs no error.
    EXPECT_TRUE(messages(spdlog::level::err).empty());
}

// --- the service's stop ------------------------------------------------------------------

// The stop comes while the motor waits after its fifth step: the move or homing run ends there, as a
// finished move does (outputs low, the position reached saved), and reports the stop to its caller.
TEST_F(LensDrvTest, TheStopEndsAMoveOrHomingAtItsNextStep) {
    // The ManualClock only lets a wait end when the test advances it. The loop waits for each
    // sleep and advances 1 µs after each of the first four. The stop is requested during the fifth
    // wait: focus 10 toward 100 reaches 15, and homing from 50 runs down to 45.
    struct Case {
        std::string name;
        int start;
        int reached;
        std::function<bool(LensDrv&)> action;
    };
    const Case cases[] = {
        {"Move", 10, 15, [](LensDrv& d) { return d.set_focus(cam, 100); }},
        // Off its end stop: no back-off, straight into the run down.
        {"Homing", 50, 45, [](LensDrv& d) { return d.reset_focus(cam); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture lines;
        testing::ManualClock clock;
        std::stop_source stop;
        // The clock and token are set before make_driver, which hands them to the driver.
        step_clock = &clock;
        stop_token = stop.get_token();
        bus = std::make_shared<SimI2CBus>();
        bus->add_chip(FL);
        bus->set_register(FL, 0, 0x40);
        make_driver(0, c.start);
        auto done = std::async(std::launch::async, [&] { return c.action(*driver); });
        bool under_way = true;
        for (std::size_t step = 1; step <= 5 && under_way; ++step) {
            under_way = clock.wait_for_sleep_calls(step);
            if (step < 5) clock.advance(std::chrono::microseconds(1));
        }
        stop.request_stop();
        ASSERT_TRUE(under_way);
        // The clock stands still: only the stop can end the wait the motor is in.
        const bool woken = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Advancing an hour ends the wait the move is stuck in, so a missed stop fails the test
        // instead of hanging it.
        if (!woken) clock.advance(std::chrono::hours(1));  // so that the move ends and the test goes on
        EXPECT_TRUE(woken) << "the stop did not end the wait between two steps";
        // The stop reaches the caller as ServiceStopping, not as a false return.
        EXPECT_THROW(done.get(), ServiceStopping);

        EXPECT_EQ(driver->focus(cam), c.reached);
        EXPECT_EQ(motors()[FOCUS], c.reached);
        EXPECT_EQ(saved("FL.focus"), c.reached);
        EXPECT_EQ(bus->register_value(FL, 3), 0);  // the focus coils
        EXPECT_EQ(testing_messages(lines, spdlog::level::warn),
                  Strings{fmt::format("Stop requested: focus move of camera `FL` ended at {}", c.reached)});
        const auto context = driver->camera_context(cam);
        EXPECT_TRUE(context->limits_enabled_);
        EXPECT_TRUE(context->stop_on_control_pin_);
        driver.reset();
    }
}

// The API refuses such requests itself; a move that waited for the camera's lock meets the stop here.
TEST_F(LensDrvTest, NoMoveOrHomingBeginsOnceTheStopIsRequested) {
    std::stop_source stop;
    stop_token = stop.get_token();
    make_driver(0, 40, 30);
    stop.request_stop();
    // Each call throws before any transfer, so the bus log and the positions stay as they were.
    EXPECT_THROW(driver->set_focus(cam, 50), ServiceStopping);
    EXPECT_THROW(driver->move_aperture(cam, 3), ServiceStopping);
    EXPECT_THROW(driver->reset_zoom(cam), ServiceStopping);
    EXPECT_TRUE(bus->log().empty());
    EXPECT_EQ(positions(), (std::array<int, 3>{0, 40, 30}));
    EXPECT_TRUE(messages(spdlog::level::warn).empty());
}

// --- IR-cut -----------------------------------------------------------------------------

TEST_F(LensDrvTest, IrCutPulsesItsPatternThenReleasesTheOutputs) {
    // make_driver stores ircut 7 in the file, so the assertion below shows the filter state is
    // never written.
    config["ircut"]["delay_us"] = 2000;
    make_driver(0, 10, 0, 7);
    initialise();
    const auto start = std::chrono::steady_clock::now();
    // The on pattern "01" on pins [4, 5] drives pin 4, which is 0x10 on register 2. The off
    // pattern "10" drives pin 5, which is 0x20. Both wait the delay, then release the outputs.
    ASSERT_TRUE(driver->ir_cut_on(cam));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2000));
    EXPECT_EQ(bus->log(), (Strings{"0x20 r2", "0x20 r3", "0x20 w2=10", "0x20 w2=00", "0x20 w3=00"}));
    EXPECT_TRUE(driver->ir_cut(cam));
    EXPECT_EQ(saved("FL.ircut"), 7);  // the filter's state is not stored

    bus->clear_log();
    ASSERT_TRUE(driver->ir_cut_off(cam));
    EXPECT_EQ(bus->log(), (Strings{"0x20 r2", "0x20 r3", "0x20 w2=20", "0x20 w2=00", "0x20 w3=00"}));
    EXPECT_FALSE(driver->ir_cut(cam));
}

TEST_F(LensDrvTest, IrCutFailuresNameTheFilterStateAndAreReported) {
    struct Case {
        std::string name;
        Op op;
        std::uint8_t reg;
        int after;
        bool state;
        bool initialized;
        std::string message;
    };
    // When the pattern write fails, the filter stays off and the board stays set up. When only the
    // release fails, the filter counts as on but the board is marked for a new set-up.
    const Case cases[] = {
        {"PatternWriteFails", Op::WRITE, 2, 0, false, true, "Cannot write to PCA9555 chip `FL`, ircut=off"},
        {"ReleaseFails", Op::WRITE, 3, 0, true, false, "Cannot write to PCA9555 chip `FL`, ircut=on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture lines;
        bus = std::make_shared<SimI2CBus>();
        bus->add_chip(FL);
        make_driver();
        initialise();
        bus->fail(FL, c.reg, c.op, c.after, 2);
        EXPECT_FALSE(driver->ir_cut_on(cam));
        EXPECT_EQ(driver->ir_cut(cam), c.state);
        EXPECT_EQ(driver->camera_context(cam)->initialized_, c.initialized);
        EXPECT_EQ(testing_messages(lines, spdlog::level::warn), Strings{c.message});
        driver.reset();
    }
}

// --- persistence and teardown -------------------------------------------------------------

TEST_F(LensDrvTest, PositionsSurviveANewDriverAndTeardownReleasesTheBoards) {
    make_driver(0, 10, 0, 3);
    ASSERT_TRUE(driver->set_aperture(cam, 12));
    ASSERT_TRUE(driver->set_focus(cam, 33));
    ASSERT_TRUE(driver->ir_cut_on(cam));
    // Setting every bit of register 2 shows that teardown drives the outputs low itself.
    bus->set_register(FL, 2, 0xff);
    driver.reset();
    // Destroying the driver clears the outputs and closes the descriptor.
    EXPECT_EQ(bus->register_value(FL, 2), 0);
    EXPECT_EQ(bus->open_descriptors(), 0);
    EXPECT_EQ(saved("FL.ircut"), 3);

    LensDrv restarted(config, std::make_shared<State>(dir / "status.json"), bus);
    EXPECT_EQ(restarted.aperture(cam), 12);
    EXPECT_EQ(restarted.focus(cam), 33);
    EXPECT_EQ(restarted.zoom(cam), 0);
    // The filter state is not restored from the file: a new driver reports it off.
    EXPECT_FALSE(restarted.ir_cut(cam));
    // FR and FC had no saved positions: each logs that once, with its name.
    const auto errors = messages(spdlog::level::err, "CameraContext(FR)");
    // Two lines are expected: the first driver and the restarted one each built an FR context.
    EXPECT_EQ(errors, Strings(2, "Failed to load lens positions for camera `FR`"));
    EXPECT_TRUE(messages(spdlog::level::err, "CameraContext(FL)").empty());
}

}  // namespace
}  // namespace vantaro::control_unit
