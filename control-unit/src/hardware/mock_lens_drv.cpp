/*
 * Mock lens driver that keeps aperture, focus, zoom and IR-cut state for five camera slots,
 * indexed by the CameraPosition value. The constructor reads the position limits and the
 * rear-camera flag from the YAML config and starts every slot at its minimum. Reads go through get
 * and position writes through store, so a camera value outside 0 to 4 reads as 0 and changes
 * nothing. move_* and reset_* work out a target and pass it to the matching set_*, which always
 * returns true.
 */
#include "hardware/mock_lens_drv.hpp"

#include "core/setting.hpp"

namespace vantaro::control_unit {

namespace {
// Cameras appear in the messages by number; numbers outside the table store nothing.
int number(CameraPosition camera_position) { return static_cast<int>(camera_position); }
// Guards every array index: only values 0 to 4 map to a slot, so a position cast from 5 or -1 is
// rejected.
bool valid(CameraPosition camera_position) { return number(camera_position) >= 0 && number(camera_position) < 5; }
std::size_t slot(CameraPosition camera_position) { return static_cast<std::size_t>(camera_position); }
}  // namespace

MockLensDrv::MockLensDrv(const YAML::Node& config) : logger_("MockLensDrv") {
    logger_.info("MockLensDrv initialized");
    // Each limit comes from a section and key of the config through setting<T>; the minimums also
    // become the starting positions below.
    rear_cameras_enabled_ = setting<bool>(config, "camera", "rear_cameras_enabled");
    aperture_pos_min_ = setting<int>(config, "aperture", "pos_min");
    aperture_pos_max_ = setting<int>(config, "aperture", "pos_max");
    focus_pos_min_ = setting<int>(config, "focus", "pos_min");
    focus_pos_max_ = setting<int>(config, "focus", "pos_max");
    zoom_pos_min_ = setting<int>(config, "zoom", "pos_min");
    zoom_pos_max_ = setting<int>(config, "zoom", "pos_max");
    // Every slot starts at its configured minimum, which is also the value reset_* returns to,
    // with IR-cut off.
    for (std::size_t i = 0; i < 5; ++i) {
        aperture_positions_[i] = aperture_pos_min_;
        focus_positions_[i] = focus_pos_min_;
        zoom_positions_[i] = zoom_pos_min_;
        ircut_on_[i] = false;
    }
}

int MockLensDrv::get(const Positions& positions, CameraPosition camera_position) {
    // An invalid camera gives 0, so a 0 result can mean either a real position or a camera with no
    // slot.
    return valid(camera_position) ? positions[slot(camera_position)].load() : 0;
}

void MockLensDrv::store(Positions& positions, CameraPosition camera_position, int value) {
    // Values for invalid cameras are dropped without notice, and callers still receive true from
    // set_*.
    if (valid(camera_position)) {
        positions[slot(camera_position)] = value;
    }
}

int MockLensDrv::aperture(CameraPosition camera_position) const {
    const int value = get(aperture_positions_, camera_position);
    logger_.debug("MOCK: aperture({}) -> {}", number(camera_position), value);
    return value;
}

bool MockLensDrv::set_aperture(CameraPosition camera_position, int pos) {
    logger_.debug("MOCK: set_aperture(pos={}, camera_position={})", pos, number(camera_position));
    store(aperture_positions_, camera_position, pos);
    return true;
}

bool MockLensDrv::move_aperture(CameraPosition camera_position, int steps) {
    logger_.debug("MOCK: move_aperture(steps={}, camera_position={})", steps, number(camera_position));
    // Reads the current aperture, lets relative_target combine it with steps, and stores the
    // result through set_aperture; an invalid camera therefore reads 0 and stores nothing.
    return set_aperture(camera_position, relative_target(aperture(camera_position), steps));
}

bool MockLensDrv::reset_aperture(CameraPosition camera_position) {
    logger_.debug("MOCK: reset_aperture(camera_position={})", number(camera_position));
    // A reset moves to the configured minimum, not to a separately stored home position.
    return set_aperture(camera_position, aperture_pos_min_);
}

int MockLensDrv::focus(CameraPosition camera_position) const {
    const int value = get(focus_positions_, camera_position);
    logger_.debug("MOCK: focus({}) -> {}", number(camera_position), value);
    return value;
}

bool MockLensDrv::set_focus(CameraPosition camera_position, int pos) {
    logger_.debug("MOCK: set_focus(pos={}, camera_position={})", pos, number(camera_position));
    store(focus_positions_, camera_position, pos);
    return true;
}

bool MockLensDrv::move_focus(CameraPosition camera_position, int steps) {
    logger_.debug("MOCK: move_focus(steps={}, camera_position={})", steps, number(camera_position));
    // Follows the same read, combine and store path as move_aperture, applied to focus.
    return set_focus(camera_position, relative_target(focus(camera_position), steps));
}

bool MockLensDrv::reset_focus(CameraPosition camera_position) {
    logger_.debug("MOCK: reset_focus(camera_position={})", number(camera_position));
    return set_focus(camera_position, focus_pos_min_);
}

int MockLensDrv::zoom(CameraPosition camera_position) const {
    const int value = get(zoom_positions_, camera_position);
    logger_.debug("MOCK: zoom({}) -> {}", number(camera_position), value);
    return value;
}

bool MockLensDrv::set_zoom(CameraPosition camera_position, int pos) {
    logger_.debug("MOCK: set_zoom(pos={}, camera_position={})", pos, number(camera_position));
    store(zoom_positions_, camera_position, pos);
    return true;
}

bool MockLensDrv::move_zoom(CameraPosition camera_position, int steps) {
    logger_.debug("MOCK: move_zoom(steps={}, camera_position={})", steps, number(camera_position));
    return set_zoom(camera_position, relative_target(zoom(camera_position), steps));
}

bool MockLensDrv::reset_zoom(CameraPosition camera_position) {
    logger_.debug("MOCK: reset_zoom(camera_position={})", number(camera_position));
    return set_zoom(camera_position, zoom_pos_min_);
}

bool MockLensDrv::ir_cut(CameraPosition camera_position) const {
    // The && skips the array read for an invalid camera, which then reports IR-cut as off.
    const bool state = valid(camera_position) && ircut_on_[slot(camera_position)].load();
    logger_.debug("MOCK: ir_cut({}) -> {}", number(camera_position), state);
    return state;
}

bool MockLensDrv::ir_cut_on(CameraPosition camera_position) {
    logger_.debug("MOCK: ir_cut_on(camera_position={})", number(camera_position));
    if (valid(camera_position)) {
        ircut_on_[slot(camera_position)] = true;
    }
    // Returns true even when the camera is out of range and nothing was stored.
    return true;
}

bool MockLensDrv::ir_cut_off(CameraPosition camera_position) {
    logger_.debug("MOCK: ir_cut_off(camera_position={})", number(camera_position));
    if (valid(camera_position)) {
        ircut_on_[slot(camera_position)] = false;
    }
    return true;
}

// Fixed at construction from camera.rear_cameras_enabled; nothing here changes it.
bool MockLensDrv::rear_cameras_enabled() { return rear_cameras_enabled_; }

}  // namespace vantaro::control_unit
