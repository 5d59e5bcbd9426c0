#pragma once

#include <cstdint>
#include <limits>

#include "core/names.hpp"

namespace vantaro::control_unit {

// Lens motors and IR-cut filter of every camera; positions and step counts in motor steps.
class LensDrvBase {
public:
    virtual int aperture(CameraPosition camera_position) const = 0;
    virtual bool set_aperture(CameraPosition camera_position, int pos) = 0;
    virtual bool move_aperture(CameraPosition camera_position, int steps) = 0;
    virtual bool reset_aperture(CameraPosition camera_position) = 0;
    virtual int focus(CameraPosition camera_position) const = 0;
    virtual bool set_focus(CameraPosition camera_position, int pos) = 0;
    virtual bool move_focus(CameraPosition camera_position, int steps) = 0;
    virtual bool reset_focus(CameraPosition camera_position) = 0;
    virtual int zoom(CameraPosition camera_position) const = 0;
    virtual bool set_zoom(CameraPosition camera_position, int pos) = 0;
    virtual bool move_zoom(CameraPosition camera_position, int steps) = 0;
    virtual bool reset_zoom(CameraPosition camera_position) = 0;
    virtual bool ir_cut(CameraPosition camera_position) const = 0;
    virtual bool ir_cut_on(CameraPosition camera_position) = 0;
    virtual bool ir_cut_off(CameraPosition camera_position) = 0;
    virtual bool rear_cameras_enabled() = 0;
    virtual ~LensDrvBase() = default;
};

// Target of a relative move, clamped to the int range: a huge delta from a client must
// end at a limit instead of wrapping round to the other side.
inline int relative_target(int position, int steps) {
    const std::int64_t target = static_cast<std::int64_t>(position) + steps;
    if (target > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (target < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(target);
}

}  // namespace vantaro::control_unit
