/*
 * Tests the metric registry. A family of gauges or counters keeps one series per label set.
 * collect returns families in the order they were added, with samples sorted by label values.
 * Counters ignore negative and NaN increments. Names and label keys the Prometheus text format
 * cannot carry are refused with invalid_argument, and so is a repeated family name.
 */
#include "telemetry/metric_registry.hpp"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vantaro::control_unit {
namespace {

TEST(MetricRegistry, SeriesAreKeptPerLabelSetAndCollectedInOrder) {
    MetricRegistry registry;
    auto& gauges = registry.add_gauge_family("g", "help g");
    auto& counters = registry.add_counter_family("c_total", "help c");
    // A family without series is still collected, with no samples.
    EXPECT_TRUE(registry.collect()[0].samples.empty());

    Gauge& fr = gauges.add({{"position", "FR"}});
    Gauge& fl = gauges.add({{"position", "FL"}});
    fr.set(2);
    fl.set(1);
    for (int i = 0; i < 100; ++i) gauges.add({{"position", std::to_string(i)}});
    // After 100 more series are added, the reference taken earlier must still point to the same
    // series.
    EXPECT_EQ(&gauges.add({{"position", "FR"}}), &fr);  // still the same series after growth
    gauges.add({{"position", "FR"}}).set(3);

    Counter& requests = counters.add({});
    requests.increment();
    requests.increment(2.5);
    requests.increment(-1);           // a counter never goes down
    requests.increment(std::nan(""));  // nor becomes NaN

    const auto families = registry.collect();
    ASSERT_EQ(families.size(), 2U);
    EXPECT_EQ(families[0].name, "g");
    EXPECT_EQ(families[0].help, "help g");
    EXPECT_EQ(families[0].type, MetricType::GAUGE);
    // 102 series: FR, FL and the 100 numbered ones.
    ASSERT_EQ(families[0].samples.size(), 102U);
    const auto& last = families[0].samples.back();  // label sets sort by value: digits < "FL" < "FR"
    EXPECT_EQ(last.labels, (MetricLabels{{"position", "FR"}}));
    EXPECT_EQ(last.value, 3);
    // The label values compare as strings, so "0" to "99" come first. FL therefore sits at index
    // 100 and FR last.
    EXPECT_EQ(families[0].samples[100].value, 1);

    EXPECT_EQ(families[1].name, "c_total");
    EXPECT_EQ(families[1].type, MetricType::COUNTER);
    ASSERT_EQ(families[1].samples.size(), 1U);
    // 1 + 2.5 = 3.5; the -1 and NaN increments left the value unchanged.
    EXPECT_EQ(families[1].samples[0].value, 3.5);
}

TEST(MetricRegistry, RefusesNamesTheTextFormatCannotCarry) {
    MetricRegistry registry;
    for (const char* name : {"a", "_a:b_9", "vantaro_control_unit_git_info"}) {
        EXPECT_NO_THROW(registry.add_gauge_family(name, name)) << name;
    }
    for (const char* name : {"", "9a", "a-b", "a b", "a{b}", "a\n"}) {
        EXPECT_THROW(registry.add_gauge_family(name, "x"), std::invalid_argument) << name;
    }
    // A taken name is refused for either kind, and the registry still holds its 3 families.
    EXPECT_THROW(registry.add_gauge_family("a", "again"), std::invalid_argument);
    EXPECT_THROW(registry.add_counter_family("a", "as counter"), std::invalid_argument);
    EXPECT_EQ(registry.collect().size(), 3U);

    auto& family = registry.add_gauge_family("labelled", "x");
    for (const char* label : {"a", "_a", "pin_number", "B9"}) {
        EXPECT_NO_THROW(family.add({{label, "v"}})) << label;
    }
    // One bad key refuses the whole label set, so only the 4 good sets remain. A double leading
    // underscore is reserved in the Prometheus format.
    for (const char* label : {"", "__reserved", "9a", "a:b", "a-b", "a=b"}) {
        EXPECT_THROW(family.add({{"ok", "v"}, {label, "v"}}), std::invalid_argument) << label;
    }
    EXPECT_EQ(registry.collect().back().samples.size(), 4U);
}

}  // namespace
}  // namespace vantaro::control_unit
