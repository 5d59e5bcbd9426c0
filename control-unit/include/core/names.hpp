#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/bimap.hpp>

namespace vantaro::control_unit {

enum class CameraPosition : int { FL = 0, FR = 1, FC = 2, RL = 3, RR = 4 };
enum class IrLightPosition : int { FL = 0, FR = 1 };
enum class LensComponent : int { APERTURE = 0, FOCUS = 1, ZOOM = 2, IRCUT = 3 };

// Two-way name tables: left view by value, right view by text; `at` throws
// std::out_of_range for an unknown key (texts match case-sensitively).
extern const std::vector<std::pair<CameraPosition, std::string>> camera_position_entries;
extern const boost::bimap<CameraPosition, std::string> camera_position_names;
extern const std::vector<std::pair<IrLightPosition, std::string>> ir_light_position_entries;
extern const boost::bimap<IrLightPosition, std::string> ir_light_position_names;
extern const std::vector<std::pair<LensComponent, std::string>> lens_component_entries;
extern const boost::bimap<LensComponent, std::string> lens_component_names;

}  // namespace vantaro::control_unit
