/*
 * Tests HardwareFactory, which builds either real devices on a GPIO session or, in a dry run,
 * mocks. The real session reaches a fake pigpio daemon found through the PIGPIO_ADDR and
 * PIGPIO_PORT variables. The parameterised tests check three things. The first is how each
 * *_logic_one setting maps logical levels to wire levels. The second is that every invalid setting
 * is refused with the same ConfigError text in real and dry-run modes, both by the device's make
 * function and by check_settings, before any pin is driven or any mock logs. The third is that a
 * dry run creates only mocks and never calls the daemon.
 */
#include "hardware/hardware_factory.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/setting.hpp"
#include "hardware/battery_refresher.hpp"
#include "hardware/beacon.hpp"
#include "hardware/camera_power.hpp"
#include "hardware/engine.hpp"
#include "hardware/led.hpp"
#include "hardware/mock_battery_refresher.hpp"
#include "hardware/mock_beacon.hpp"
#include "hardware/mock_camera_power.hpp"
#include "hardware/mock_engine.hpp"
#include "hardware/mock_gpio.hpp"
#include "hardware/mock_led.hpp"
#include "hardware/mock_lens_drv.hpp"
#include "hardware/mock_power_holder.hpp"
#include "hardware/mock_power_off_command.hpp"
#include "hardware/mock_roof.hpp"
#include "hardware/mock_server.hpp"
#include "hardware/mock_spi_reader.hpp"
#include "hardware/roof.hpp"
#include "hardware/server.hpp"
#include "support/fake_pigpiod.hpp"
#include "support/fake_process_runner.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakePigpiod;
using testing::FakeProcessRunner;
using testing::LogCapture;
using testing::ManualClock;
using testing::ScopedEnv;

// GPIO numbers of the example configuration's header pins.
constexpr unsigned kLeftLed = 12;      // pin 32
constexpr unsigned kRightLed = 13;     // pin 33
constexpr unsigned kBeacon = 17;       // pin 11
constexpr unsigned kCamera = 27;       // pin 13
constexpr unsigned kRemoteLine = 22;   // pin 15: engine sense and power holder
constexpr unsigned kRoof = 23;         // pin 16
constexpr unsigned kServerState = 24;  // pin 18
constexpr unsigned kServerButton = 25; // pin 22
constexpr unsigned kRefresher = 5;     // pin 29

// CONTROL_UNIT_SOURCE_DIR comes from the build, so the test reads the checked-in example
// configuration. Each fixture gets its own copy, which tests change freely.
YAML::Node example_config() {
    return YAML::LoadFile(std::string(CONTROL_UNIT_SOURCE_DIR) + "/config/config.yaml");
}

// The factory's GPIO takes the daemon from the environment, as the daemon's own tools do.
class HardwareFactoryTest : public ::testing::Test {
protected:
    // Declared first, because members are set up in order and the two ScopedEnv members below read
    // the fake's address and port.
    FakePigpiod fake;
    // ScopedEnv sets the variable for the fixture's lifetime, so make_gpio in real mode connects
    // to this fake.
    ScopedEnv address{"PIGPIO_ADDR", fake.address()};
    ScopedEnv port{"PIGPIO_PORT", fake.port()};
    // In AUTO mode, sleeps return at once but are still recorded, so timed sequences finish
    // quickly and their delays can be checked afterwards.
    ManualClock clock{ManualClock::Mode::AUTO};
    StopLatch latch;
    FakeProcessRunner runner;
    YAML::Node config = example_config();
};

struct PolarityCase {
    const char* name;
    int logic_one;  // every *_logic_one key; 0 also inverts both IR lights
};

// Combines the fixture with a PolarityCase parameter, so each polarity gets its own fake daemon
// and fresh configuration.
class HardwareFactoryPolarityTest : public HardwareFactoryTest, public ::testing::WithParamInterface<PolarityCase> {};

// Initial levels are logical (cameras and roof on; button, beacon and refresher off); an active-low pin
// carries the inverse on the wire, and every device speaks logical levels either way.
TEST_P(HardwareFactoryPolarityTest, LevelsOnTheWire) {
    LogCapture capture;
    const int logic_one = GetParam().logic_one;
    const bool active_low = logic_one == 0;
    // Maps a logical level to the level expected on the wire. With active-low pins, logical 1
    // becomes 0, and the reverse.
    const auto wire = [&](int logical) { return active_low ? 1 - logical : logical; };
    for (const char* key : {"beacon.pin_logic_one", "camera.pin_power_logic_one", "remote_control.pin_state_logic_one",
                            "remote_control.pin_power_logic_one", "server.pin_state_logic_one",
                            "server.pin_power_logic_one"}) {
        // Each key is "section.key"; splitting at the first dot gives the two-level YAML path that
        // is overwritten.
        const std::string path = key;
        const auto dot = path.find('.');
        config[path.substr(0, dot)][path.substr(dot + 1)] = logic_one;
    }
    // The LEDs have no logic_one key; their polarity comes from these inverse-PWM flags instead.
    config["led"]["led_left_inverse_pwm"] = active_low;
    config["led"]["led_right_inverse_pwm"] = active_low;

    // False selects real mode, so each device below drives or reads the fake daemon's pins.
    HardwareFactory factory(false, clock, latch, runner);
    auto gpio = factory.make_gpio();
    ASSERT_NE(std::dynamic_pointer_cast<gpio::GPIO>(gpio), nullptr);
    auto left = factory.make_led(gpio, config, 0);
    auto right = factory.make_led(gpio, config, 1);
    auto beacon = factory.make_beacon(gpio, config);
    auto camera = factory.make_camera_power(gpio, config);
    auto engine = factory.make_engine(gpio, config);
    auto holder = factory.make_power_holder(gpio, config);
    auto roof = factory.make_roof(gpio, config, holder);
    auto server = factory.make_server(gpio, config);
    auto refresher = factory.make_battery_refresher(gpio, config);
    EXPECT_NE(std::dynamic_pointer_cast<ConcretePowerOffCommand>(factory.make_power_off_command()), nullptr);

    // The levels read here are those left by building the devices, before any device method runs.
    EXPECT_EQ(fake.level(kCamera), wire(1));
    EXPECT_EQ(fake.level(kRoof), wire(1));
    EXPECT_EQ(fake.level(kServerButton), wire(0));
    EXPECT_EQ(fake.level(kBeacon), wire(0));
    EXPECT_EQ(fake.level(kRefresher), 0);  // always active high
    EXPECT_EQ(fake.mode(kRemoteLine), 0);
    EXPECT_EQ(fake.mode(kServerState), 0);
    for (const unsigned led : {kLeftLed, kRightLed}) {
        EXPECT_EQ(fake.mode(led), 4);
        EXPECT_EQ(fake.frequency(led), 1000);
        EXPECT_EQ(fake.duty_cycle(led), std::nullopt);  // the light keeps what the daemon holds
    }

    left->set_intensity(10);
    // Active low inverts the duty cycle on the wire: 255 - 10 = 245. get_intensity still reports
    // the logical 10, and the right LED's duty stays unset.
    EXPECT_EQ(fake.duty_cycle(kLeftLed), active_low ? 245 : 10);
    EXPECT_EQ(left->get_intensity(), 10);
    EXPECT_EQ(fake.duty_cycle(kRightLed), std::nullopt);
    beacon->on();
    EXPECT_EQ(fake.level(kBeacon), wire(1));
    camera->off();
    EXPECT_EQ(fake.level(kCamera), wire(0));
    EXPECT_FALSE(camera->is_on());
    camera->on();
    EXPECT_TRUE(camera->is_on());
    roof->power_off();
    EXPECT_EQ(fake.level(kRoof), wire(0));
    // The engine reads the shared remote line; a logical 1 there makes is_engine_on true.
    fake.set_level(kRemoteLine, wire(1));
    EXPECT_TRUE(engine->is_engine_on());
    // Holding switches the shared remote line from mode 0 to mode 1 as the fake records them, and
    // drives a logical 1. Releasing returns the line to mode 0.
    holder->hold();
    EXPECT_EQ(fake.mode(kRemoteLine), 1);
    EXPECT_EQ(fake.level(kRemoteLine), wire(1));
    holder->release();
    EXPECT_EQ(fake.mode(kRemoteLine), 0);
    // A logical 0 on the state pin makes the server report off, so on() must press the button.
    fake.set_level(kServerState, wire(0));
    EXPECT_FALSE(server->is_on());
    fake.clear_calls();
    server->on();
    // A press is exactly two writes: logical 1, then logical 0 after the one recorded sleep of 500
    // ms.
    EXPECT_THAT(fake.calls(testing::kWrite), ::testing::SizeIs(2));
    EXPECT_EQ(fake.calls(testing::kWrite)[0].p2, static_cast<std::uint32_t>(wire(1)));
    EXPECT_EQ(fake.level(kServerButton), wire(0));
    EXPECT_THAT(clock.sleeps(), ElementsAre(500ms));
}

// Only 0 inverts. The case with 2 shows that every value other than 0 gives active high.
INSTANTIATE_TEST_SUITE_P(LogicOne, HardwareFactoryPolarityTest,
                         ::testing::Values(PolarityCase{"ActiveHigh", 1}, PolarityCase{"ActiveLow", 0},
                                           PolarityCase{"AnyOtherValueIsActiveHigh", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Selects which make function a refusal case calls.
enum class Device { LEFT_LED, RIGHT_LED, BEACON, CAMERA, ENGINE, HOLDER, ROOF, SERVER, REFRESHER, LENS };

// One invalid setting: the section and key to change, the YAML text to put there, and the full
// ConfigError message expected.
struct RefusedCase {
    const char* name;
    Device device;
    const char* section;
    const char* key;
    std::optional<std::string> value;  // none: the key is missing
    // Must match the whole exception text exactly, as ThrowsMessage compares it to the what()
    // string.
    std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Builds the expected message for a pin outside 1 to 40, prefixed with the setting's full path.
std::string pin_error(const std::string& key, int value) {
    return key + ": must be a header pin from 1 to 40, given " + std::to_string(value);
}

// Values are YAML text loaded with YAML::Load. So "\"\"" gives an empty string and "[\"x1\"]" a
// one-item sequence, while std::nullopt removes the key.
const RefusedCase kRefusedCases[] = {
    // Checked as read: 263 and -249 must not wrap round to pin 7.
    {"LeftLedPin263", Device::LEFT_LED, "led", "pin_power_left", "263", pin_error("led.pin_power_left", 263)},
    {"RightLedPinMinus249", Device::RIGHT_LED, "led", "pin_power_right", "-249",
     pin_error("led.pin_power_right", -249)},
    {"LedPinWithoutPwm", Device::RIGHT_LED, "led", "pin_power_right", "11",
     "led.pin_power_right: Pin 11 (GPIO 17) does't support PWM"},
    {"PwmFrequency0", Device::LEFT_LED, "led", "pwm_frequency", "0", "led.pwm_frequency: must be positive, given 0"},
    {"BeaconPin0", Device::BEACON, "beacon", "pin_power", "0", pin_error("beacon.pin_power", 0)},
    {"CameraPin41", Device::CAMERA, "camera", "pin_power", "41", pin_error("camera.pin_power", 41)},
    {"EnginePinMinus1", Device::ENGINE, "remote_control", "pin_state", "-1", pin_error("remote_control.pin_state", -1)},
    {"HolderPin263", Device::HOLDER, "remote_control", "pin_state", "263", pin_error("remote_control.pin_state", 263)},
    {"RoofPin263", Device::ROOF, "remote_control", "pin_power", "263", pin_error("remote_control.pin_power", 263)},
    {"UnplugTime0", Device::ROOF, "remote_control", "restart_pwr_unplug_time_s", "0",
     "remote_control.restart_pwr_unplug_time_s: restart_unplug_time must be grater than zero, given `0` s"},
    {"UnplugTimeMissing", Device::ROOF, "remote_control", "restart_pwr_unplug_time_s", std::nullopt,
     "remote_control.restart_pwr_unplug_time_s: missing"},
    // The state pin is fine, yet not even it is set up.
    {"ServerButtonPin0", Device::SERVER, "server", "pin_power", "0", pin_error("server.pin_power", 0)},
    {"PressTime0", Device::SERVER, "server", "press_btn_hold_time_ms", "0",
     "server.press_btn_hold_time_ms: button_hold_time must be positive integer, given 0"},
    {"ResetTimeMinus1", Device::SERVER, "server", "reset_btn_hold_time_s", "-1",
     "server.reset_btn_hold_time_s: hard_off_hold_time must be positive integer, given -1"},
    {"EmptyHostname", Device::SERVER, "server", "hostname", "\"\"", "server.hostname: hostname must not be empty"},
    {"HostnameWithLineFeed", Device::SERVER, "server", "hostname", "\"unit\\nserver\"",
     "server.hostname: hostname must not contain control characters, given \"unit\\nserver\""},
    {"HostnameMissing", Device::SERVER, "server", "hostname", std::nullopt, "server.hostname: missing"},
    {"RefresherPin41", Device::REFRESHER, "battery_refresher", "pin", "41", pin_error("battery_refresher.pin", 41)},
    {"RefresherHoldTime0", Device::REFRESHER, "battery_refresher", "hold_time_s", "0",
     "battery_refresher.hold_time_s: hold_time must be positive integer, given 0"},
    {"RefresherPause0", Device::REFRESHER, "battery_refresher", "do_not_refresh_time_s", "0",
     "battery_refresher.do_not_refresh_time_s: do_not_refresh_time must be positive integer, given 0"},
    // The lens driver's own settings, refused without touching a board; the mock needs only the ranges.
    {"IrCutPatternNotBinary", Device::LENS, "ircut", "on_logic", "[\"x1\"]", "ircut.on_logic: stoi"},
    {"FocusPinsMissing", Device::LENS, "focus", "pins", std::nullopt, "focus.pins: missing"},
};

// The parameter pairs the dry-run flag with a case, so every case runs once in each mode.
class HardwareFactoryRefusalTest : public HardwareFactoryTest,
                                   public ::testing::WithParamInterface<std::tuple<bool, RefusedCase>> {};

// A dry run refuses what a real run refuses, with the same text, and both refuse before anything is
// built: the device's function drives no pin (real) and builds no mock (dry run), and the whole-set
// check that start-up runs before the first device refuses the same value.
TEST_P(HardwareFactoryRefusalTest, RefusedInBothModesBeforeAnythingIsBuilt) {
    const auto& [dry_run, c] = GetParam();
    // The clone keeps the fixture's configuration untouched.
    auto settings = YAML::Clone(config);
    // Activated, because the refresher refuses non-positive times only when active; an inactive
    // one accepts even zero.
    settings["battery_refresher"]["activated"] = true;
    if (c.value) {
        settings[c.section][c.key] = YAML::Load(*c.value);
    } else {
        settings[c.section].remove(c.key);
    }
    HardwareFactory factory(dry_run, clock, latch, runner);
    // make_gpio is called before the calls are cleared, so session start-up commands do not count
    // against the refusal.
    auto gpio = factory.make_gpio();
    // A mock holder for the roof case, so that case does not also depend on a real holder's pin.
    const auto holder = std::make_shared<gpio::MockPowerHolder>();
    fake.clear_calls();
    LogCapture capture;  // from here on, a built mock would log its initialisation
    const auto make = [&] {
        switch (c.device) {
        case Device::LEFT_LED: factory.make_led(gpio, settings, 0); break;
        case Device::RIGHT_LED: factory.make_led(gpio, settings, 1); break;
        case Device::BEACON: factory.make_beacon(gpio, settings); break;
        case Device::CAMERA: factory.make_camera_power(gpio, settings); break;
        case Device::ENGINE: factory.make_engine(gpio, settings); break;
        case Device::HOLDER: factory.make_power_holder(gpio, settings); break;
        case Device::ROOF: factory.make_roof(gpio, settings, holder); break;
        case Device::SERVER: factory.make_server(gpio, settings); break;
        case Device::REFRESHER: factory.make_battery_refresher(gpio, settings); break;
        // The lens driver gets nullptr as its second argument; the cases chosen here must fail on
        // settings alone, before anything would use it.
        case Device::LENS: factory.make_lens_drv(settings, nullptr); break;
        }
    };
    EXPECT_THAT(make, ::testing::ThrowsMessage<ConfigError>(c.error));
    // check_settings must refuse the same value with the same text, as it checks the whole set at
    // start-up before the first device is made.
    EXPECT_THAT([&] { factory.check_settings(settings); }, ::testing::ThrowsMessage<ConfigError>(c.error));
    // Empty calls show that no pin was driven in real mode.
    EXPECT_THAT(fake.calls(), IsEmpty());
    // Empty log records show that no mock was built in dry-run mode, since each mock logs its
    // initialisation.
    EXPECT_THAT(testing::log_records(capture), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Settings, HardwareFactoryRefusalTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kRefusedCases)),
                         [](const auto& info) {
                             // Prefixes each name with its mode, so for example
                             // "DryRun_BeaconPin0" and "Real_BeaconPin0" are separate tests.
                             return std::string(std::get<0>(info.param) ? "DryRun_" : "Real_") +
                                    std::get<1>(info.param).name;
                         });

// The unmodified example configuration must pass in both modes, so none of the refusals above is
// triggered by the defaults.
TEST_F(HardwareFactoryTest, CheckSettingsPassesTheExampleConfigurationInBothModes) {
    for (const bool dry_run : {false, true}) {
        HardwareFactory factory(dry_run, clock, latch, runner);
        EXPECT_NO_THROW(factory.check_settings(config));
    }
}

// Dry run builds only mocks and never contacts the daemon; it reads every setting a real run reads.
TEST_F(HardwareFactoryTest, DryRunBuildsOnlyMocks) {
    LogCapture capture;
    fake.clear_calls();

    HardwareFactory factory(true, clock, latch, runner);
    // The fixture's fake daemon stays running, but the empty call list at the end shows a dry run
    // never contacts it.
    auto gpio = factory.make_gpio();
    EXPECT_NE(std::dynamic_pointer_cast<gpio::MockGPIO>(gpio), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MockLed>(factory.make_led(gpio, config, 0)), nullptr);
    auto beacon = factory.make_beacon(gpio, config);
    EXPECT_NE(std::dynamic_pointer_cast<MockBeacon>(beacon), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MockCameraPower>(factory.make_camera_power(gpio, config)), nullptr);
    auto engine = factory.make_engine(gpio, config);
    EXPECT_NE(std::dynamic_pointer_cast<MockEngine>(engine), nullptr);
    auto holder = factory.make_power_holder(gpio, config);
    EXPECT_NE(std::dynamic_pointer_cast<gpio::MockPowerHolder>(holder), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MockRoof>(factory.make_roof(gpio, config, holder)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MockServer>(factory.make_server(gpio, config)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MockBatteryRefresher>(factory.make_battery_refresher(gpio, config)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MockLensDrv>(factory.make_lens_drv(config, nullptr)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<gpio::MockSPIReader>(factory.make_spi_reader(gpio, config)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<MockPowerOffCommand>(factory.make_power_off_command()), nullptr);
    EXPECT_THAT(fake.calls(), IsEmpty());

    // The engine sense and the power holder share a line in real mode only.
    holder->hold();
    // The mock engine still reports off after the holder's hold, because the mocks do not share a
    // line.
    EXPECT_FALSE(engine->is_engine_on());
    beacon->on();
    beacon->off();
    EXPECT_THAT(testing::log_messages(capture, "MockEngine"),
                ElementsAre("MockEngine initialized", "MOCK: Engine::is_engine_on() -> false"));
    EXPECT_THAT(testing::log_messages(capture, "MockBeacon"),
                ElementsAre("MockBeacon initialized", "MOCK: Beacon::on()", "MOCK: Beacon::off()"));

    // The mocks' own settings are still required.
    auto no_hostname = YAML::Clone(config);
    no_hostname["server"].remove("hostname");
    // make_server still throws in dry run when the hostname is absent, so mocks are no excuse for
    // missing settings.
    EXPECT_THROW(factory.make_server(gpio, no_hostname), YAML::Exception);
    auto no_unplug_time = YAML::Clone(config);
    no_unplug_time["remote_control"].remove("restart_pwr_unplug_time_s");
    // The same holds for the roof's unplug time: removing it makes make_roof throw even with a
    // mock holder.
    EXPECT_THROW(factory.make_roof(gpio, no_unplug_time, holder), YAML::Exception);
}

}  // namespace
}  // namespace vantaro::control_unit
