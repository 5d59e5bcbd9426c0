#pragma once

#include <array>
#include <atomic>

#include <yaml-cpp/yaml.h>

#include "core/logger.hpp"
#include "hardware/lens_drv_base.hpp"

namespace vantaro::control_unit {

// Dry-run lens driver: keeps every position in memory, without limits, and logs each call.
class MockLensDrv : public LensDrvBase {
public:
    explicit MockLensDrv(const YAML::Node& config);

    int aperture(CameraPosition camera_position) const override;
    bool set_aperture(CameraPosition camera_position, int pos) override;
    bool move_aperture(CameraPosition camera_position, int steps) override;
    bool reset_aperture(CameraPosition camera_position) override;
    int focus(CameraPosition camera_position) const override;
    bool set_focus(CameraPosition camera_position, int pos) override;
    bool move_focus(CameraPosition camera_position, int steps) override;
    bool reset_focus(CameraPosition camera_position) override;
    int zoom(CameraPosition camera_position) const override;
    bool set_zoom(CameraPosition camera_position, int pos) override;
    bool move_zoom(CameraPosition camera_position, int steps) override;
    bool reset_zoom(CameraPosition camera_position) override;
    bool ir_cut(CameraPosition camera_position) const override;
    bool ir_cut_on(CameraPosition camera_position) override;
    bool ir_cut_off(CameraPosition camera_position) override;
    bool rear_cameras_enabled() override;

private:
    using Positions = std::array<std::atomic<int>, 5>;

    // Static and given the array itself, so the one helper pair serves all three lens components.
    static int get(const Positions& positions, CameraPosition camera_position);
    static void store(Positions& positions, CameraPosition camera_position, int value);

    Logger logger_;
    bool rear_cameras_enabled_ = false;
    int aperture_pos_min_ = 0;
    int aperture_pos_max_ = 0;
    int focus_pos_min_ = 0;
    int focus_pos_max_ = 0;
    int zoom_pos_min_ = 0;
    int zoom_pos_max_ = 0;
    Positions aperture_positions_;
    Positions focus_positions_;
    Positions zoom_positions_;
    std::array<std::atomic<bool>, 5> ircut_on_;
};

}  // namespace vantaro::control_unit
