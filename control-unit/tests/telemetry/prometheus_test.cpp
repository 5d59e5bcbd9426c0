/*
 * Tests the Prometheus exporter. It covers the fixed registry of gauge families plus one counter,
 * how set_gauge adds or replaces labelled series, which ports are accepted, the HTTP /metrics
 * reply, and whether serialization stays whole while other threads write. Each test builds its own
 * exporter on a port from free_loopback_port, shares one StopLatch, and checks the text returned
 * by serialize(). The last test feeds a filled registry to a promtool binary, which must exist in
 * the tools directory.
 */
#include "telemetry/prometheus.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

// Every exporter in these tests binds to the IPv4 loopback address.
const std::string kLoopback = "127.0.0.1";
// Never requested: these tests stop nothing.
StopLatch latch;


using testing::free_loopback_port;

// The 25 registered gauge names in the order serialize prints their families; with the
// api_requests counter after them this gives the 26 HELP lines counted in the concurrency test.
const std::vector<std::string> kGaugeNames = {
    "git_info", "gpio_pin", "aperture", "focus", "zoom", "ircut", "voltage", "brightness", "temperature",
    "requested_server_state_on", "requested_server_state_off", "server_state_on", "server_state_off",
    "server_state_booting", "server_state_shutting_down", "server_action_none", "server_action_force_reset",
    "requested_roof_state_on", "requested_roof_state_off", "roof_action_none", "roof_action_reset",
    "roof_action_force_shutdown", "roof_action_force_reset", "engine_state", "last_heartbeat_secs"};

// Builds a family's two header lines, e.g. ("m", "h", "gauge") gives "# HELP m h\n# TYPE m
// gauge\n".
std::string family_block(const std::string& name, const std::string& help, const std::string& type) {
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Gauge families print a prefixed metric name but keep the bare name as help text, e.g. "focus" is
// announced as "# HELP vantaro_control_unit_focus focus".
std::string gauge_block(const std::string& name) {
    return family_block("vantaro_control_unit_" + name, name, "gauge");
}

// Exact equality means a fresh exporter prints every header in registry order, the counter last,
// and no sample line at all.
TEST(Prometheus, StartsWithEveryFamilyAndNoSeries) {
    std::string expected;
    for (const auto& name : kGaugeNames) expected += gauge_block(name);
    expected += family_block("vantaro_control_unit_api_requests_total", "api_requests", "counter");
    // The exporter is a temporary, so serialize runs before it is destroyed at the end of the full
    // expression.
    EXPECT_EQ(Prometheus(free_loopback_port(), latch, kLoopback).serialize(), expected);
}

TEST(Prometheus, SetGaugeCreatesOneSeriesPerLabelSet) {
    Prometheus prometheus(free_loopback_port(), latch, kLoopback);
    prometheus.set_gauge("engine_state", {}, 1);
    // The same empty label set replaces the earlier value, so only the 0 should remain.
    prometheus.set_gauge("engine_state", {}, 0);  // the same series again
    prometheus.set_gauge("aperture", {{"position", "FR"}}, 12);
    // FR is set before FL, yet the expected text lists FL first: series are ordered by their
    // labels, not by insertion.
    prometheus.set_gauge("aperture", {{"position", "FL"}}, -3);
    // Labels are passed out of order; the output sorts them by label name.
    prometheus.set_gauge("gpio_pin", {{"pin_number", "7"}, {"mode", "1"}, {"name", "GPIO4"}}, 1);
    prometheus.set_gauge("gpio_pin", {{"pin_number", "7"}, {"mode", "0"}, {"name", "GPIO4"}}, 0);

    const std::string text = prometheus.serialize();
    const auto contains = [&](const std::string& part) { return text.find(part) != std::string::npos; };
    // Requiring the next family's header right after the sample proves only one engine_state line
    // exists.
    EXPECT_TRUE(contains(gauge_block("engine_state") + "vantaro_control_unit_engine_state 0\n" +
                         gauge_block("last_heartbeat_secs")))
        << text;
    EXPECT_TRUE(contains(gauge_block("aperture") + "vantaro_control_unit_aperture{position=\"FL\"} -3\n" +
                         "vantaro_control_unit_aperture{position=\"FR\"} 12\n" + gauge_block("focus")))
        << text;
    // A pin whose mode changed keeps its old series beside the new one.
    EXPECT_TRUE(contains("vantaro_control_unit_gpio_pin{mode=\"0\",name=\"GPIO4\",pin_number=\"7\"} 0\n"
                         "vantaro_control_unit_gpio_pin{mode=\"1\",name=\"GPIO4\",pin_number=\"7\"} 1\n"))
        << text;
}

// Only bare registered gauge names are accepted: the counter's short name, an already prefixed
// name, the empty string and a case variant all throw runtime_error naming the input in
// backquotes.
TEST(Prometheus, SetGaugeRefusesUnregisteredNames) {
    Prometheus prometheus(free_loopback_port(), latch, kLoopback);
    const std::string before = prometheus.serialize();
    for (const std::string name : {"api_requests", "vantaro_control_unit_engine_state", "", "Engine_state"}) {
        try {
            prometheus.set_gauge(name, {}, 1);
            ADD_FAILURE() << "no error for " << name;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "Registered gauges do not contain `" + name + "`");
        }
    }
    // A refused call must leave the registry text unchanged.
    EXPECT_EQ(prometheus.serialize(), before);
}

// metrics_port returns any value from 1 to 65535 unchanged and throws invalid_argument for 0 or
// anything larger; the constructor applies the same check.
TEST(Prometheus, PortMustBeAValidTcpPort) {
    for (const unsigned long port : {1UL, 9100UL, 65535UL}) {
        EXPECT_EQ(metrics_port(port), port);
    }
    // The configured value is a signed 64-bit integer, so -1 arrives as the largest unsigned long.
    for (const unsigned long port : {0UL, 65536UL, 4294967297UL, std::numeric_limits<unsigned long>::max()}) {
        // 65536 and 4294967297 (2^32 + 1) truncate to 0 and 1 in 16 bits, so a narrowing cast
        // would wrongly let them through.
        EXPECT_THROW(metrics_port(port), std::invalid_argument) << port;
        EXPECT_THROW(Prometheus(port, latch, kLoopback), std::invalid_argument) << port;
    }
}

TEST(Prometheus, ServesItsTextAtMetricsAndRefusesATakenPort) {
    const std::uint16_t port = free_loopback_port();
    Prometheus prometheus(port, latch, kLoopback);
    // port() reports the port the exporter was built with.
    EXPECT_EQ(prometheus.port(), port);
    prometheus.set_gauge("engine_state", {}, 1);
    const auto reply = testing::http_exchange(port, testing::HttpTestClient::request("GET", "/metrics"));
    // Stops the test before reply-> is used when no reply arrived.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The content type of the Prometheus text exposition format, version 0.0.4.
    EXPECT_EQ(reply->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // No set_gauge runs between the scrape and this call, so the served body must match
    // serialize() exactly.
    EXPECT_EQ(reply->body, prometheus.serialize());
    EXPECT_NE(reply->body.find("\nvantaro_control_unit_engine_state 1\n"), std::string::npos);
    // A second exporter on a port the first still holds must fail with runtime_error.
    EXPECT_THROW(Prometheus(port, latch, kLoopback), std::runtime_error);
}

// Four writers each make 2000 rounds of set_gauge calls while the main thread keeps serializing;
// every snapshot, taken mid-write, must end in a newline and hold all 26 family headers.
TEST(Prometheus, SerializesWhileGaugesAreSet) {
    Prometheus prometheus(free_loopback_port(), latch, kLoopback);
    constexpr int kWriters = 4;
    constexpr int kRounds = 2000;
    // Each writer decrements this when done; the do-while scrapes at least once and stops only
    // after all have finished.
    std::atomic<int> writers_left{kWriters};
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                // round % 40 + 1 cycles pins 1 to 40; the last round, 1999, gives 1999 % 40 + 1 =
                // 40, so pin 40 ends with 1999.
                prometheus.set_gauge("gpio_pin", {{"pin_number", std::to_string(round % 40 + 1)},
                                                  {"name", "w" + std::to_string(w)}}, round);
                // Even writers write temperature and odd ones voltage, so two writers share each
                // family under distinct w labels.
                prometheus.set_gauge(w % 2 == 0 ? "temperature" : "voltage", {{"w", std::to_string(w)}}, round);
            }
            --writers_left;
        });
    }
    int scrapes = 0;
    do {
        const std::string text = prometheus.serialize();
        ASSERT_EQ(text.back(), '\n');
        std::size_t help_lines = 0;
        for (auto at = text.find("# HELP "); at != std::string::npos; at = text.find("# HELP ", at + 1)) ++help_lines;
        ASSERT_EQ(help_lines, 26U);
        ++scrapes;
    } while (writers_left > 0);
    // Clearing the vector joins the jthreads, so every write is done before the final read.
    writers.clear();

    EXPECT_GT(scrapes, 0);
    const std::string text = prometheus.serialize();
    for (int w = 0; w < kWriters; ++w) {
        const std::string family = w % 2 == 0 ? "temperature" : "voltage";
        // Each writer's last value is kRounds - 1 = 1999.
        EXPECT_NE(text.find("vantaro_control_unit_" + family + "{w=\"" + std::to_string(w) + "\"} 1999\n"),
                  std::string::npos);
        // Label sorting puts name before pin_number.
        EXPECT_NE(text.find("{name=\"w" + std::to_string(w) + "\",pin_number=\"40\"} 1999\n"), std::string::npos);
    }
}

// A registry holding what the exporter writes, plus values that stress the format.
std::string sample_registry_text() {
    Prometheus prometheus(free_loopback_port(), latch, kLoopback);
    prometheus.set_gauge("git_info", {{"sha", "0123456789ab-dirty"}, {"build_date", "2024-05-01T12:00:00Z"}}, 1);
    for (int pin = 1; pin <= 40; ++pin) {
        // Pin 7's name holds a quote, a backslash and a newline, which must be escaped for
        // promtool to accept the text.
        const std::string name = pin == 7 ? "odd \"name\" \\ with\nline" : "GPIO" + std::to_string(pin);
        prometheus.set_gauge("gpio_pin", {{"pin_number", std::to_string(pin)}, {"mode", "1"}, {"name", name}},
                             pin % 2);
    }
    for (const char* position : {"FL", "FR", "FC"}) {
        prometheus.set_gauge("aperture", {{"position", position}}, 150);
        prometheus.set_gauge("focus", {{"position", position}}, 2100.5);
        prometheus.set_gauge("zoom", {{"position", position}}, -1e-9);
        prometheus.set_gauge("ircut", {{"position", position}}, 1);
        prometheus.set_gauge("brightness", {{"position", position}}, 4095);
    }
    prometheus.set_gauge("temperature", {{"position", "FL"}}, 21.000000000000004);
    // NaN, both infinities and 1e300 check how non-finite and extreme values are printed.
    prometheus.set_gauge("temperature", {{"position", "FR"}}, std::nan(""));
    prometheus.set_gauge("voltage", {{"source", "12V"}}, std::numeric_limits<double>::infinity());
    prometheus.set_gauge("voltage", {{"source", "5V"}}, -std::numeric_limits<double>::infinity());
    prometheus.set_gauge("voltage", {{"source", "28V"}}, 1e300);
    // Indices 9 to 23 are the requested, server, roof and engine gauges; i % 2 gives them
    // alternating 1 and 0, starting with 1.
    for (std::size_t i = 9; i < 24; ++i) prometheus.set_gauge(kGaugeNames[i], {}, static_cast<double>(i % 2));
    // 4294967296 is 2^32, beyond any 32-bit integer.
    prometheus.set_gauge("last_heartbeat_secs", {}, 4294967296.0);
    return prometheus.serialize();
}

// Fails with a hint when promtool is missing under CONTROL_UNIT_TOOLS_DIR; each check runs
// "promtool check metrics" in a temporary directory with the text as input.
TEST(Prometheus, PromtoolAcceptsTheText) {
    const std::string promtool = CONTROL_UNIT_TOOLS_DIR "/promtool";
    ASSERT_TRUE(std::filesystem::exists(promtool)) << "run scripts/test-tools.sh";
    testing::TempDir dir;
    const auto check = [&](const std::string& text) {
        return testing::run_process({promtool, "check", "metrics"}, dir.path(), text);
    };

    const auto accepted = check(sample_registry_text());
    EXPECT_EQ(accepted.exit_status, 0) << accepted.out << accepted.err;
    // Passing means no lint output at all, not just exit status 0.
    EXPECT_EQ(accepted.out + accepted.err, "");

    // The check really reads our input: a counter without the _total suffix is reported.
    const auto refused = check("# HELP requests requests\n# TYPE requests counter\nrequests 1\n");
    EXPECT_NE(refused.exit_status, 0);
    // The complaint must mention the missing _total suffix.
    EXPECT_NE((refused.out + refused.err).find("_total"), std::string::npos) << refused.out << refused.err;
}

}  // namespace
}  // namespace vantaro::control_unit
