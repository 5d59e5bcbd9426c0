#include "api/content_mappers.hpp"

#include <gtest/gtest.h>

namespace vantaro::control_unit {
namespace {

TEST(JsonObjectMapper, WritesMembersInOrderWithTwoSpaceIndentAndNulls) {
    const JsonObjectMapper mapper;
    OatppBattery battery;
    battery.battery_voltage = 12.5;
    battery.battery_percentage = 0.75;
    EXPECT_EQ(mapper.write(battery), "{\n  \"battery_voltage\": 12.5,\n  \"battery_percentage\": 0.75\n}");
    EXPECT_EQ(mapper.write(*OatppBattery::createShared()),
              "{\n  \"battery_voltage\": null,\n  \"battery_percentage\": null\n}");
    EXPECT_EQ(mapper.write(OatppEnabled{true}), "{\n  \"enabled\": true\n}");
    EXPECT_EQ(mapper.write(OatppLevelDelta{-3}), "{\n  \"level_delta\": -3\n}");
}

TEST(ContentMappers, DtoResponseIsJsonFromTheDefaultMapper) {
    const auto mappers = create_content_mappers();
    const HttpResponse response = mappers->dto_response(200, OatppLevel{120});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, "{\n  \"level\": 120\n}");
    EXPECT_FALSE(response.close_connection);
    EXPECT_EQ(mappers->select(std::nullopt), &mappers->default_mapper());
    EXPECT_EQ(mappers->select(" Application/JSON ;charset=utf-8"), &mappers->default_mapper());
    EXPECT_EQ(mappers->select("application/jsonx"), nullptr);
}

}  // namespace
}  // namespace vantaro::control_unit
