/*
 * Checks how CameraContext restores lens positions from a JSON status file through State, and how
 * it writes them back. Each case supplies the file's text, or no file at all, and the four
 * positions it expects: aperture, focus, zoom and IR-cut. Positions that are not loaded keep the
 * defaults from the first map given to the constructor (1, 2, 3), and IR-cut falls back to 0. A
 * case that expects a load error also expects exactly one error log line naming the camera.
 */
#include "hardware/camera_context.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sim_i2c_bus.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::TempDir;

struct LoadCase {
    std::string name;
    std::string status_file;  // empty: no file
    std::array<int, 4> positions;  // aperture, focus, zoom, ircut
    // True when loading must log exactly one error; false when it must log nothing at all.
    bool load_error;
};

// GoogleTest calls this to name a failing case, so output shows the case name rather than the
// struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class CameraContextLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(CameraContextLoad, RestoresWhatTheStatusFileHolds) {
    const auto& c = GetParam();
    TempDir dir;
    if (!c.status_file.empty()) testing::write_file(dir / "status.json", c.status_file);
    // State is built on the path even in the NoFile case; the file then exists only after
    // save_positions.
    auto state = std::make_shared<State>(dir / "status.json");
    testing::LogCapture capture;
    CameraContext context(CameraPosition::FR,
                          std::make_shared<PCA9555>(testing::SimI2CBus::device, 0x21,
                                                    std::make_shared<testing::SimI2CBus>()),
                          state,
                          {{LensComponent::APERTURE, 1}, {LensComponent::FOCUS, 2}, {LensComponent::ZOOM, 3}},
                          {{LensComponent::APERTURE, 10}, {LensComponent::FOCUS, 20}, {LensComponent::ZOOM, 30}});
    // The case "NotANumberStopsLoading" shows that loading stops at the first bad value: aperture
    // takes 7, focus "abc" fails, and zoom keeps the default 3 even though the file gives "9".
    EXPECT_EQ((std::array<int, 4>{context.position(LensComponent::APERTURE), context.position(LensComponent::FOCUS),
                                  context.position(LensComponent::ZOOM), context.position(LensComponent::IRCUT)}),
              c.positions);
    const auto lines = capture.lines();
    if (c.load_error) {
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        // The captured line is JSON, so its message and module fields are matched as substrings of
        // the raw text.
        EXPECT_NE(lines[0].text.find(R"("message":"Failed to load lens positions for camera `FR`")"),
                  std::string::npos);
        EXPECT_NE(lines[0].text.find(R"x("module":"CameraContext(FR)")x"), std::string::npos);
    } else {
        EXPECT_TRUE(lines.empty());
    }

    // Saving writes all four keys back, the IR-cut entry with the value it was loaded with.
    context.ircut_on_ = true;
    context.save_positions();
    // A fresh State rereads the file from disk, so these checks see what save_positions wrote
    // rather than cached values; in NoFile this is 1, 2, 3, 0.
    State reread(dir / "status.json");
    EXPECT_EQ(reread.get<int>("FR.aperture"), c.positions[0]);
    EXPECT_EQ(reread.get<int>("FR.focus"), c.positions[1]);
    EXPECT_EQ(reread.get<int>("FR.zoom"), c.positions[2]);
    EXPECT_EQ(reread.get<int>("FR.ircut"), c.positions[3]);
}

// In ZoomMissing, a zoom under "FL" is ignored for camera FR. The last lambda turns each case's
// name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraContextLoad,
    ::testing::Values(
        LoadCase{"NoFile", "", {1, 2, 3, 0}, true},
        LoadCase{"AllKeys", R"({"FR": {"aperture": "7", "focus": "8", "zoom": "9", "ircut": "1"}})", {7, 8, 9, 1},
                 false},
        LoadCase{"ZoomMissing", R"({"FR": {"aperture": "7", "focus": "8"}, "FL": {"zoom": "5"}})", {7, 8, 3, 0},
                 true},
        LoadCase{"NotANumberStopsLoading", R"({"FR": {"aperture": "7", "focus": "abc", "zoom": "9"}})",
                 {7, 2, 3, 0}, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantaro::control_unit
