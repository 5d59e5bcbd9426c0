/*
 * Drives MockLensDrv, built from a YAML config that gives each axis a pos_min and pos_max, and
 * checks both the stored lens state and the JSON log lines it emits. Focus, zoom and aperture are
 * kept separately for each camera position. Relative moves read the current value and then set the
 * sum, resets set the axis minimum, and setters store any value without clamping. The fixture
 * turns the captured log into a list of debug messages so each test can compare exact call
 * sequences.
 */
#include "hardware/mock_lens_drv.hpp"

#include <climits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace vantaro::control_unit {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kConfig = R"(
camera: {rear_cameras_enabled: false}
aperture: {pos_min: 5, pos_max: 50}
focus: {pos_min: 100, pos_max: 200}
zoom: {pos_min: 0, pos_max: 10}
)";

class MockLensDrvTest : public ::testing::Test {
protected:
    // Parses every captured line as JSON and requires each one, info lines included, to come from
    // the MockLensDrv module. It returns only the debug messages, so the constructor's info line
    // never appears in comparisons.
    Strings debug_lines() {
        Strings result;
        for (const auto& line : capture.lines()) {
            const auto record = nlohmann::json::parse(line.text);
            EXPECT_EQ(record["module"], "MockLensDrv");
            if (line.level == spdlog::level::debug) result.push_back(record["message"]);
        }
        return result;
    }

    // Declared before driver because members are built in declaration order, so the capture is
    // already active when the driver's constructor logs.
    testing::LogCapture capture;
    MockLensDrv driver{YAML::Load(kConfig)};
};

TEST_F(MockLensDrvTest, RelativeMoveReadsThenSetsAndLogsEachStep) {
    EXPECT_TRUE(driver.move_focus(CameraPosition::FR, 5));
    // Focus starts at focus.pos_min, which is 100, so a move of 5 logs the read of 100 and then
    // sets 105. Camera position FR logs as 1.
    EXPECT_EQ(debug_lines(), (Strings{"MOCK: move_focus(steps=5, camera_position=1)", "MOCK: focus(1) -> 100",
                                      "MOCK: set_focus(pos=105, camera_position=1)"}));
    EXPECT_EQ(driver.focus(CameraPosition::FR), 105);
    EXPECT_EQ(driver.focus(CameraPosition::FL), 100);  // each camera has its own
}

TEST_F(MockLensDrvTest, StoresAnyValueAndResetsToTheMinimum) {
    // 999 is above zoom.pos_max of 10, and -7 is below pos_min of 0; both are stored as given.
    EXPECT_TRUE(driver.set_zoom(CameraPosition::FC, 999));
    EXPECT_EQ(driver.zoom(CameraPosition::FC), 999);
    EXPECT_TRUE(driver.set_zoom(CameraPosition::FC, -7));
    EXPECT_EQ(driver.zoom(CameraPosition::FC), -7);

    EXPECT_TRUE(driver.move_aperture(CameraPosition::RR, 20));
    // Aperture starts at its pos_min of 5, and 5 + 20 gives 25.
    EXPECT_EQ(driver.aperture(CameraPosition::RR), 25);
    // Counting the lines first lets the comparison below see only the lines logged by the reset.
    const auto before = debug_lines().size();
    EXPECT_TRUE(driver.reset_aperture(CameraPosition::RR));
    const auto lines = debug_lines();
    EXPECT_EQ(Strings(lines.begin() + static_cast<long>(before), lines.end()),
              (Strings{"MOCK: reset_aperture(camera_position=4)", "MOCK: set_aperture(pos=5, camera_position=4)"}));
    EXPECT_EQ(driver.aperture(CameraPosition::RR), 5);

    EXPECT_TRUE(driver.move_zoom(CameraPosition::FL, 3));
    EXPECT_TRUE(driver.reset_zoom(CameraPosition::FL));
    EXPECT_TRUE(driver.reset_focus(CameraPosition::FL));
    EXPECT_EQ(driver.zoom(CameraPosition::FL), 0);
    EXPECT_EQ(driver.focus(CameraPosition::FL), 100);
}

TEST_F(MockLensDrvTest, HugeDeltasSaturateInsteadOfWrapping) {
    EXPECT_TRUE(driver.move_focus(CameraPosition::FL, INT_MAX));
    // 100 + INT_MAX would overflow, so the position saturates at INT_MAX, and a further step of 1
    // leaves it there.
    EXPECT_EQ(driver.focus(CameraPosition::FL), INT_MAX);
    EXPECT_TRUE(driver.move_focus(CameraPosition::FL, 1));
    EXPECT_EQ(driver.focus(CameraPosition::FL), INT_MAX);
    EXPECT_TRUE(driver.set_zoom(CameraPosition::FL, -10));
    EXPECT_TRUE(driver.move_zoom(CameraPosition::FL, INT_MIN));
    // In the same way, -10 + INT_MIN saturates at INT_MIN instead of wrapping to a positive value.
    EXPECT_EQ(driver.zoom(CameraPosition::FL), INT_MIN);
}

TEST_F(MockLensDrvTest, IrCutAndRearCamerasNeedNoEnabling) {
    EXPECT_FALSE(driver.rear_cameras_enabled());
    // Rear cameras are disabled in the config, yet the IR-cut filter of the RL camera can still be
    // switched and read. It starts off.
    EXPECT_FALSE(driver.ir_cut(CameraPosition::RL));
    EXPECT_TRUE(driver.ir_cut_on(CameraPosition::RL));
    EXPECT_TRUE(driver.ir_cut(CameraPosition::RL));
    EXPECT_FALSE(driver.ir_cut(CameraPosition::FL));
    EXPECT_TRUE(driver.ir_cut_off(CameraPosition::RL));
    EXPECT_EQ(debug_lines(), (Strings{"MOCK: ir_cut(3) -> false", "MOCK: ir_cut_on(camera_position=3)",
                                      "MOCK: ir_cut(3) -> true", "MOCK: ir_cut(0) -> false",
                                      "MOCK: ir_cut_off(camera_position=3)"}));
}

TEST_F(MockLensDrvTest, UnknownCameraNumbersStoreNothing) {
    // 7 matches no camera position in the driver. Setters still log and report success, while
    // getters return 0 or false.
    const auto unknown = static_cast<CameraPosition>(7);
    EXPECT_TRUE(driver.set_aperture(unknown, 3));
    EXPECT_TRUE(driver.ir_cut_on(unknown));
    EXPECT_EQ(driver.aperture(unknown), 0);
    EXPECT_FALSE(driver.ir_cut(unknown));
    EXPECT_EQ(debug_lines().front(), "MOCK: set_aperture(pos=3, camera_position=7)");
}

TEST(MockLensDrv, MissingLimitFailsAfterTheStartLine) {
    testing::LogCapture capture;
    YAML::Node config = YAML::Load(kConfig);
    // With zoom.pos_max missing, the constructor throws a YAML::Exception.
    config["zoom"].remove("pos_max");
    EXPECT_THROW(MockLensDrv{config}, YAML::Exception);
    const auto lines = capture.lines();
    // Only the info start line is logged before the throw.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(nlohmann::json::parse(lines[0].text)["message"], "MockLensDrv initialized");
}

}  // namespace
}  // namespace vantaro::control_unit
