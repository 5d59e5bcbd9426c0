/*
 * Tests the JSON text that JsonObjectMapper writes for each DTO class, and the ContentMappers
 * lookup by content type. The first test pins exact strings. The second compares the output with
 * nlohmann ordered_json dump(2) over grids of values that include null, the int32 extremes and
 * doubles that are awkward to print. The third checks dto_response and select.
 */
#include "api/content_mappers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantaro::control_unit {
namespace {

TEST(JsonObjectMapper, WritesMembersInOrderWithTwoSpaceIndentAndNulls) {
    const JsonObjectMapper mapper;
    OatppBattery battery;
    battery.battery_voltage = 12.5;
    battery.battery_percentage = 0.75;
    EXPECT_EQ(mapper.write(battery), "{\n  \"battery_voltage\": 12.5,\n  \"battery_percentage\": 0.75\n}");
    // A DTO from createShared has no fields set, and each unset field is written as null rather
    // than left out.
    EXPECT_EQ(mapper.write(*OatppBattery::createShared()),
              "{\n  \"battery_voltage\": null,\n  \"battery_percentage\": null\n}");
    EXPECT_EQ(mapper.write(OatppEnabled{true}), "{\n  \"enabled\": true\n}");
    EXPECT_EQ(mapper.write(OatppLevelDelta{-3}), "{\n  \"level_delta\": -3\n}");
    // An empty Dto, holding std::monostate, is written as the bare word null.
    EXPECT_EQ(mapper.write(std::monostate()), "null");
}

TEST(JsonObjectMapper, WritesWhatTheSerializerWrites) {
    using Json = nlohmann::ordered_json;
    const JsonObjectMapper mapper;
    // An empty optional becomes JSON null, the same as the mapper writes for an unset field.
    const auto value = [](const auto& field) { return field ? Json(*field) : Json(nullptr); };
    // dump(2) gives the same two-space indent. ordered_json keeps insertion order, so the mapper
    // must write members in the order listed here.
    const auto check = [&](const Dto& dto, const Json& expected) { EXPECT_EQ(mapper.write(dto), expected.dump(2)); };
    for (const std::optional<bool> enabled : {std::optional<bool>(), std::optional(true), std::optional(false)}) {
        check(OatppEnabled{enabled}, Json{{"enabled", value(enabled)}});
    }
    const std::optional<std::int32_t> numbers[] = {std::nullopt, 0, 7, -1, 2147483647, -2147483647 - 1};
    for (const auto number : numbers) {
        check(OatppLevel{number}, Json{{"level", value(number)}});
        check(OatppLevelDelta{number}, Json{{"level_delta", value(number)}});
    }
    // 3.3000000000000003 needs seventeen significant digits, and 12.0 must keep its fraction. Any
    // difference from the serializer's number format shows up here.
    const std::optional<double> reals[] = {std::nullopt, 0.0, 12.0, -0.5, 1e-9, 3.3000000000000003};
    for (const auto voltage : reals) {
        // Every pair of the six values is tried, 36 objects in all.
        for (const auto fraction : reals) {
            check(OatppBattery{voltage, fraction},
                  Json{{"battery_voltage", value(voltage)}, {"battery_percentage", value(fraction)}});
        }
    }
}

TEST(ContentMappers, DtoResponseIsJsonFromTheDefaultMapper) {
    const auto mappers = create_content_mappers();
    const HttpResponse response = mappers->dto_response(200, OatppLevel{120});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, "{\n  \"level\": 120\n}");
    EXPECT_FALSE(response.close_connection);
    // With no content type at all, the default mapper is chosen.
    EXPECT_EQ(mappers->select(std::nullopt), &mappers->default_mapper());
    // Surrounding spaces, mixed case and a parameter after the semicolon still select JSON. A
    // longer media type that merely starts with the same text does not.
    EXPECT_EQ(mappers->select(" Application/JSON ;charset=utf-8"), &mappers->default_mapper());
    EXPECT_EQ(mappers->select("application/jsonx"), nullptr);
}

}  // namespace
}  // namespace vantaro::control_unit
