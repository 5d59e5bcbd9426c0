#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/names.hpp"
#include "core/state.hpp"
#include "hardware/camera_context.hpp"
#include "hardware/i2c.hpp"
#include "hardware/lens_drv_base.hpp"
#include "hardware/pca9555.hpp"

namespace vantaro::control_unit {

// Drives the lens motors and IR-cut filters of the cameras through their PCA9555 boards.
// Boards are opened and set up on the first operation that needs them.
// `stop` is the service's stop: once requested, a move or homing does not begin, and one in progress
// ends at its next step (its outputs released, the position reached saved) with ServiceStopping.
class LensDrv : public LensDrvBase {
public:
    // For each expander pin of a motor, its level in one step.
    using Step = std::vector<std::pair<int, bool>>;
    using StepSequence = std::vector<Step>;

    LensDrv(const YAML::Node& config, std::shared_ptr<State> state,
            std::shared_ptr<I2CAccessBase> i2c_access = system_i2c_access(), Clock& clock = steady_clock(),
            std::stop_token stop = {});
    ~LensDrv() override;
    LensDrv(const LensDrv&) = delete;
    LensDrv& operator=(const LensDrv&) = delete;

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

    std::shared_ptr<CameraContext> camera_context(CameraPosition camera_position);
    std::shared_ptr<const CameraContext> camera_context(CameraPosition camera_position) const;

    bool init_camera(std::shared_ptr<CameraContext> context);
    bool close_camera(std::shared_ptr<CameraContext> context);
    bool reset_outputs(CameraPosition camera_position);
    bool setup_pins(std::shared_ptr<PCA9555> pca);

    // Patterns of 0 and 1, one per step; the last character drives pins[0].
    static StepSequence parse_step_sequence(const std::vector<int>& pins, const std::vector<std::string>& sequence);

    // Reads and checks every setting the constructor reads, touching no board: a dry run refuses what a
    // real run refuses.
    static void check_settings(const YAML::Node& config);

private:
    // Everything the constructor takes from the configuration, in the order it is read.
    struct Settings {
        std::string interface;
        std::map<LensComponent, int> pos_min;
        std::map<LensComponent, int> pos_max;
        std::map<LensComponent, StepSequence> step_sequences;
        std::map<LensComponent, std::chrono::microseconds> delays;
        Step ircut_on_step;
        Step ircut_off_step;
        int focus_control_pin = 0;
        int focus_control_ok_logic = 0;
        int zoom_control_pin = 0;
        int zoom_control_ok_logic = 0;
        int reset_max_attempts = 0;
        bool rear_cameras_enabled = false;
        std::vector<std::pair<CameraPosition, int>> addresses;  // the served cameras' expanders
    };

    LensDrv(Settings settings, std::shared_ptr<State> state, std::shared_ptr<I2CAccessBase> i2c_access, Clock& clock,
            std::stop_token stop);
    static Settings read_settings(const YAML::Node& config);
    static void read_motor_config(const YAML::Node& config, LensComponent component, Settings& settings);
    // The patterns of config[section][key] parsed for pins; a refusal is a ConfigError naming the key.
    static StepSequence read_steps(const YAML::Node& config, const std::string& section, const char* key,
                                   const std::vector<int>& pins);
    // Relative move, computed and carried out under the camera's lock.
    bool move_relative(CameraPosition camera_position, LensComponent component, int steps);
    bool move_component(CameraPosition camera_position, LensComponent component, int target);
    bool home_component(CameraPosition camera_position, LensComponent component, int steps);
    bool set_ircut(const Step& step, bool on, CameraPosition camera_position);
    // The end-stop input level of focus or zoom, negative when it cannot be read.
    int read_control_pin(CameraContext& context, LensComponent component) const;
    int control_ok_logic(LensComponent component) const;

    Logger logger_;
    bool rear_cameras_enabled_ = false;
    std::array<std::shared_ptr<CameraContext>, 5> camera_contexts_;
    std::map<LensComponent, StepSequence> step_sequences_;
    std::map<LensComponent, std::chrono::microseconds> delays_;
    Step ircut_on_step_;
    Step ircut_off_step_;
    int focus_control_pin_ = 0;
    int zoom_control_pin_ = 0;
    int focus_control_ok_logic_ = 0;
    int reset_max_attempts_ = 0;
    int zoom_control_ok_logic_ = 0;
    Clock& clock_;  // the waits between steps, which the stop ends at once
    std::stop_token stop_;
};

}  // namespace vantaro::control_unit
