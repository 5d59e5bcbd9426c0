/*
 * Table tests for serialize_metrics_text, which turns family snapshots into Prometheus exposition
 * text. They cover headers, label sorting and escaping, help escaping, special float spellings and
 * family order, and check that every printed number parses back to the same double.
 */
#include "telemetry/text_format.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

namespace vantaro::control_unit {
namespace {

// Wraps samples in a gauge family named "m" whose help is also "m", so expected strings differ
// only in their samples.
MetricFamilySnapshot gauge(std::vector<MetricSample> samples) {
    return {"m", "m", MetricType::GAUGE, std::move(samples)};
}

// One table row: a label shown on failure, the input families and the exact expected text.
struct TextCase {
    const char* what;
    std::vector<MetricFamilySnapshot> families;
    std::string expected;
};

TEST(MetricsText, WritesTheExpositionFormat) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Label values escape backslash, quote and newline; help escapes backslash and newline but
    // keeps quotes; NaN and infinities print as NaN, +Inf and -Inf.
    const std::vector<TextCase> cases = {
        {"no families", {}, ""},
        {"family without series", {gauge({})}, "# HELP m m\n# TYPE m gauge\n"},
        {"series without labels", {gauge({{{}, 1}})}, "# HELP m m\n# TYPE m gauge\nm 1\n"},
        {"labels sorted by name",
         {gauge({{{{"pin_number", "7"}, {"mode", "1"}, {"name", "GPIO4"}}, 0}})},
         "# HELP m m\n# TYPE m gauge\nm{mode=\"1\",name=\"GPIO4\",pin_number=\"7\"} 0\n"},
        {"label values escaped",
         {gauge({{{{"a", "back\\slash \"quoted\"\nnext line"}}, 2}})},
         "# HELP m m\n# TYPE m gauge\nm{a=\"back\\\\slash \\\"quoted\\\"\\nnext line\"} 2\n"},
        {"help escaped, quotes kept",
         {{"m", "a \"b\" c\\d\ne", MetricType::GAUGE, {}}},
         "# HELP m a \"b\" c\\\\d\\ne\n# TYPE m gauge\n"},
        {"special values",
         {gauge({{{{"v", "nan"}}, std::nan("")}, {{{"v", "pos"}}, inf}, {{{"v", "neg"}}, -inf}})},
         "# HELP m m\n# TYPE m gauge\nm{v=\"nan\"} NaN\nm{v=\"pos\"} +Inf\nm{v=\"neg\"} -Inf\n"},
        {"counter and gauge in order",
         {{"c_total", "c", MetricType::COUNTER, {{{}, 3}}}, gauge({{{}, -0.5}})},
         "# HELP c_total c\n# TYPE c_total counter\nc_total 3\n# HELP m m\n# TYPE m gauge\nm -0.5\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_metrics_text(c.families), c.expected) << c.what;
}

// Each value must print so that strtod returns the identical double; 5e-324 is the smallest
// subnormal, and 9007199254740993.0 is 2^53 + 1, which the literal already rounds to 2^53.
TEST(MetricsText, NumbersReadBackExactly) {
    const double values[] = {0.1,     1.0 / 3.0, 21.000000000000004, 1e300, 5e-324, -2.5e-7,
                             4095.0,  9007199254740993.0, std::numeric_limits<double>::max(),
                             1e21,    123456789.0};
    for (const double value : values) {
        const std::string text = serialize_metrics_text({gauge({{{}, value}})});
        // Skips the three characters of "\nm " before the only sample's value; the substring then
        // drops the trailing newline.
        const auto start = text.rfind("\nm ") + 3;
        const std::string number = text.substr(start, text.size() - start - 1);
        EXPECT_EQ(std::strtod(number.c_str(), nullptr), value) << number;
        // The number itself must contain no space or newline.
        EXPECT_EQ(number.find_first_of(" \n"), std::string::npos) << number;
    }
}

}  // namespace
}  // namespace vantaro::control_unit
