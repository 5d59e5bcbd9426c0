/*
 * Provides two-way tables between enum values and their text names for camera positions, IR light
 * positions and lens components. Each table is a boost::bimap built by make_table from a vector of
 * pairs during static initialisation. A lookup can therefore go from value to name or from name
 * back to value.
 */
#include "core/names.hpp"

namespace vantaro::control_unit {

namespace {
template <typename Enum>
boost::bimap<Enum, std::string> make_table(const std::vector<std::pair<Enum, std::string>>& entries) {
    boost::bimap<Enum, std::string> table;
    for (const auto& [value, text] : entries) {
        // With set_of on both sides, a pair whose value or text is already present is not
        // inserted, and nothing reports it.
        table.insert(typename boost::bimap<Enum, std::string>::value_type(value, text));
    }
    return table;
}
}  // namespace

// Each table follows its entries in this translation unit, so static initialisation order holds.
const std::vector<std::pair<CameraPosition, std::string>> camera_position_entries{
    {CameraPosition::FL, "FL"}, {CameraPosition::FR, "FR"}, {CameraPosition::FC, "FC"},
    {CameraPosition::RL, "RL"}, {CameraPosition::RR, "RR"}};
const boost::bimap<CameraPosition, std::string> camera_position_names = make_table(camera_position_entries);

const std::vector<std::pair<IrLightPosition, std::string>> ir_light_position_entries{
    {IrLightPosition::FL, "FL"}, {IrLightPosition::FR, "FR"}};
// Only FL and FR exist here, so the other camera position names have no IR light entry.
const boost::bimap<IrLightPosition, std::string> ir_light_position_names = make_table(ir_light_position_entries);

const std::vector<std::pair<LensComponent, std::string>> lens_component_entries{
    {LensComponent::APERTURE, "aperture"}, {LensComponent::FOCUS, "focus"},
    {LensComponent::ZOOM, "zoom"}, {LensComponent::IRCUT, "ircut"}};
const boost::bimap<LensComponent, std::string> lens_component_names = make_table(lens_component_entries);

}  // namespace vantaro::control_unit
