/*
 * Tests the two-way name tables for camera positions, IR light positions and lens components. left
 * maps a value to its text and right maps text back, while unknown or differently cased text
 * throws std::out_of_range.
 */
#include "core/names.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantaro::control_unit {
namespace {

TEST(Names, LookupsBothWays) {
    EXPECT_EQ(camera_position_names.right.at("RR"), CameraPosition::RR);
    EXPECT_EQ(camera_position_names.left.at(CameraPosition::RR), "RR");
    EXPECT_EQ(camera_position_names.size(), 5U);
    // FC must have the underlying value 2, so the enum values are fixed by the tests, not just the
    // names.
    EXPECT_EQ(static_cast<int>(camera_position_names.right.at("FC")), 2);
    EXPECT_EQ(ir_light_position_names.size(), 2U);
    EXPECT_EQ(ir_light_position_names.left.at(IrLightPosition::FR), "FR");
    EXPECT_EQ(lens_component_names.right.at("ircut"), LensComponent::IRCUT);
}

TEST(Names, UnknownOrMiscasedTextsThrow) {
    try {
        (void)ir_light_position_names.right.at("FC");
        FAIL();
    } catch (const std::out_of_range& error) {
        // The text comes from the bimap's own at(), not from project code.
        EXPECT_STREQ(error.what(), "bimap<>: invalid key");
    }
    EXPECT_THROW((void)camera_position_names.right.at("fl"), std::out_of_range);
    EXPECT_THROW((void)lens_component_names.right.at("Aperture"), std::out_of_range);
}

TEST(Names, ComponentsIterateInValueOrderAndFormKeys) {
    std::vector<std::string> texts;
    // The left view iterates in enum value order, so this list follows the values, not the
    // alphabet.
    for (const auto& entry : lens_component_names.left) texts.push_back(entry.second);
    EXPECT_EQ(texts, (std::vector<std::string>{"aperture", "focus", "zoom", "ircut"}));
    EXPECT_EQ(fmt::format("{}.{}", camera_position_names.left.at(CameraPosition::FL),
                          lens_component_names.left.at(LensComponent::IRCUT)),
              "FL.ircut");
}

}  // namespace
}  // namespace vantaro::control_unit
