#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

namespace vantaro::control_unit {

// One JSON member of a data-transfer object; the member name is the field name.
template <typename Class, typename Value>
struct DtoField {
    std::string_view name;
    std::optional<Value> Class::*member;
};

template <typename Class, typename Value>
constexpr DtoField<Class, Value> dto_field(std::string_view name, std::optional<Value> Class::*member) {
    return {name, member};
}

// Every field is null until set; JSON replies list the fields in the order of `fields`.
struct OatppEnabled {
    static constexpr std::string_view type_name = "OatppEnabled";
    std::optional<bool> enabled;

    static constexpr auto fields() { return std::tuple{dto_field("enabled", &OatppEnabled::enabled)}; }
    static std::shared_ptr<OatppEnabled> createShared() { return std::make_shared<OatppEnabled>(); }
};

struct OatppLevel {
    static constexpr std::string_view type_name = "OatppLevel";
    std::optional<std::int32_t> level;

    static constexpr auto fields() { return std::tuple{dto_field("level", &OatppLevel::level)}; }
    static std::shared_ptr<OatppLevel> createShared() { return std::make_shared<OatppLevel>(); }
};

struct OatppLevelDelta {
    static constexpr std::string_view type_name = "OatppLevelDelta";
    std::optional<std::int32_t> level_delta;

    static constexpr auto fields() { return std::tuple{dto_field("level_delta", &OatppLevelDelta::level_delta)}; }
    static std::shared_ptr<OatppLevelDelta> createShared() { return std::make_shared<OatppLevelDelta>(); }
};

struct OatppBattery {
    static constexpr std::string_view type_name = "OatppBattery";
    std::optional<double> battery_voltage;
    std::optional<double> battery_percentage;  // a fraction: 0.5 is half charged

    static constexpr auto fields() {
        return std::tuple{dto_field("battery_voltage", &OatppBattery::battery_voltage),
                          dto_field("battery_percentage", &OatppBattery::battery_percentage)};
    }
    static std::shared_ptr<OatppBattery> createShared() { return std::make_shared<OatppBattery>(); }
};

// A request body or a reply of any of the objects above; monostate when there is none.
using Dto = std::variant<std::monostate, OatppEnabled, OatppLevel, OatppLevelDelta, OatppBattery>;

// Names a data-transfer class in endpoint declarations: its type name and its place in `Dto`.
struct DtoType {
    std::string_view name;
    std::size_t index;
    bool operator==(const DtoType&) const = default;
};

template <typename T>
inline constexpr DtoType dto_type{T::type_name, Dto(std::in_place_type<T>).index()};

// A default object of the class that `type` names.
Dto make_dto(DtoType type);

// Path enumerations: written in paths and in the API document as their entry names.
enum class OatppCameraPosition : std::int32_t { FL = 0, FR = 1, FC = 2, RL = 3, RR = 4 };
enum class OatppIrLightPosition : std::int32_t { FL = 0, FR = 1 };

template <typename Enum>
struct EnumEntry {
    Enum value;
    std::string_view name;
};

inline constexpr std::string_view oatpp_camera_position_type_name = "OatppCameraPosition";
inline constexpr std::array<EnumEntry<OatppCameraPosition>, 5> oatpp_camera_position_entries{{
    {OatppCameraPosition::FL, "FL"},
    {OatppCameraPosition::FR, "FR"},
    {OatppCameraPosition::FC, "FC"},
    {OatppCameraPosition::RL, "RL"},
    {OatppCameraPosition::RR, "RR"},
}};

inline constexpr std::string_view oatpp_ir_light_position_type_name = "OatppIrLightPosition";
inline constexpr std::array<EnumEntry<OatppIrLightPosition>, 2> oatpp_ir_light_position_entries{{
    {OatppIrLightPosition::FL, "FL"},
    {OatppIrLightPosition::FR, "FR"},
}};

}  // namespace vantaro::control_unit
