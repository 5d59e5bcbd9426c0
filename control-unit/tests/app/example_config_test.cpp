/*
 * Checks the configuration files shipped in the config directory against kKeys, which lists every
 * key the service reads. Each listed key must be present and convert to its kind, and pin keys
 * must be in range. Step patterns must match the length of their section's pins list, and no leaf
 * may be left that the table lacks. find walks dotted paths without changing the tree, and
 * collect_leaves lists the dotted path of each leaf for the set difference. Further tests compare
 * unit.yaml with the systemd unit template's directories and check the format and ordering of the
 * temperature table.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vantaro::control_unit {
namespace {

// The service is started from the configuration directory, so relative paths resolve there.
const std::filesystem::path kConfigDir = std::filesystem::path(CONTROL_UNIT_SOURCE_DIR) / "config";

// How check_key tests a key's value; the plain kinds only require that the yaml-cpp conversion
// does not throw.
enum class Kind {
    Text,
    Int,
    Int64,
    UInt16,
    UInt64,
    Bool,
    Float,
    HeaderPin,     // int, 40-pin header number
    PwmPin,        // int, a header pin with hardware PWM
    ExpanderPins,  // list of int, PCA9555 pins 0..15
    Patterns,      // list of "0"/"1" strings, each as long as the section's pins list
};

// One dotted key path and the kind it is checked as.
struct Key {
    const char* path;
    Kind kind;
};

// Every key the service reads, with the type it is read as.
constexpr Key kKeys[] = {
    {"log.directory", Kind::Text},
    {"log.file_size", Kind::UInt64},
    {"log.number_of_files", Kind::UInt64},
    {"prometheus.port", Kind::Int64},
    {"prometheus.stat_export_interval_s", Kind::Int},
    {"global.status_file", Kind::Text},
    {"global.interface", Kind::Text},
    {"api.host", Kind::Text},
    {"api.port", Kind::UInt16},
    {"api.ssl_certificate_chain", Kind::Text},
    {"api.private_key_file", Kind::Text},
    {"camera.rear_cameras_enabled", Kind::Bool},
    {"camera.FL", Kind::Int},
    {"camera.FR", Kind::Int},
    {"camera.FC", Kind::Int},
    {"camera.RL", Kind::Int},
    {"camera.RR", Kind::Int},
    {"camera.pin_power", Kind::HeaderPin},
    {"camera.pin_power_logic_one", Kind::Int},
    {"aperture.pos_min", Kind::Int},
    {"aperture.pos_max", Kind::Int},
    {"aperture.pins", Kind::ExpanderPins},
    {"aperture.step_sequence", Kind::Patterns},
    {"aperture.delay_us", Kind::Int},
    {"focus.pos_min", Kind::Int},
    {"focus.pos_max", Kind::Int},
    {"focus.pins", Kind::ExpanderPins},
    {"focus.step_sequence", Kind::Patterns},
    {"focus.delay_us", Kind::Int},
    {"focus.control_pin", Kind::Int},
    {"focus.control_ok_logic", Kind::Int},
    {"zoom.pos_min", Kind::Int},
    {"zoom.pos_max", Kind::Int},
    {"zoom.pins", Kind::ExpanderPins},
    {"zoom.step_sequence", Kind::Patterns},
    {"zoom.delay_us", Kind::Int},
    {"zoom.control_pin", Kind::Int},
    {"zoom.control_ok_logic", Kind::Int},
    {"ircut.pins", Kind::ExpanderPins},
    {"ircut.on_logic", Kind::Patterns},
    {"ircut.off_logic", Kind::Patterns},
    {"ircut.delay_us", Kind::Int},
    {"lens_drv.reset_max_attempts", Kind::Int},
    {"battery.min", Kind::Float},
    {"battery.max", Kind::Float},
    {"led.pin_power_left", Kind::PwmPin},
    {"led.led_left_inverse_pwm", Kind::Bool},
    {"led.pin_power_right", Kind::PwmPin},
    {"led.led_right_inverse_pwm", Kind::Bool},
    {"led.pwm_frequency", Kind::Int},
    {"beacon.pin_power", Kind::HeaderPin},
    {"beacon.pin_logic_one", Kind::Int},
    {"remote_control.pin_state", Kind::HeaderPin},
    {"remote_control.pin_state_logic_one", Kind::Int},
    {"remote_control.pin_power", Kind::HeaderPin},
    {"remote_control.pin_power_logic_one", Kind::Int},
    {"remote_control.restart_pwr_unplug_time_s", Kind::Int},
    {"remote_control.restart_timeout_sec", Kind::Int},
    {"server.pin_state", Kind::HeaderPin},
    {"server.pin_state_logic_one", Kind::Int},
    {"server.pin_power", Kind::HeaderPin},
    {"server.pin_power_logic_one", Kind::Int},
    {"server.press_btn_hold_time_ms", Kind::Int},
    {"server.reset_btn_hold_time_s", Kind::Int},
    {"server.hostname", Kind::Text},
    {"server.state_change_timeout_s", Kind::Int},
    {"server.pin_state_response_ms", Kind::Int},
    {"battery_refresher.pin", Kind::HeaderPin},
    {"battery_refresher.activated", Kind::Bool},
    {"battery_refresher.hold_time_s", Kind::Int},
    {"battery_refresher.do_not_refresh_time_s", Kind::Int},
    {"heartbeat.timeout_server_restart_mins", Kind::Int},
    {"heartbeat.timeout_roof_restart_mins", Kind::Int},
    {"heartbeat.timeout_roof_shutdown_mins", Kind::Int},
    {"spi_sensor.channel", Kind::Int},
    {"spi_sensor.baud_rate", Kind::Int},
    {"spi_sensor.mode", Kind::Int},
    {"spi_sensor.temp_conv_table_file_path", Kind::Text},
};

// Walks a dotted path; an undefined node when a part is missing.
YAML::Node find(const YAML::Node& root, const std::string& dotted) {
    YAML::Node node = root;
    std::istringstream parts(dotted);
    for (std::string part; std::getline(parts, part, '.');) {
        // A scalar or sequence partway along means the path does not exist: "log.directory.x"
        // stops at the text value of directory.
        if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
        // A const lookup adds no key; reset rebinds, where assignment would overwrite the tree.
        const YAML::Node child = std::as_const(node)[part];
        if (!child.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
        node.reset(child);
    }
    return node;
}

// Maps are walked recursively; anything else, including a sequence such as aperture.pins, counts
// as one leaf under its dotted path.
void collect_leaves(const YAML::Node& node, const std::string& prefix, std::set<std::string>& out) {
    if (!node.IsMap()) {
        out.insert(prefix);
        return;
    }
    for (const auto& entry : node) {
        const auto name = entry.first.as<std::string>();
        collect_leaves(entry.second, prefix.empty() ? name : prefix + "." + name, out);
    }
}

void check_key(const YAML::Node& root, const Key& key) {
    SCOPED_TRACE(key.path);
    const YAML::Node node = find(root, key.path);
    // ASSERT returns from check_key only, so the caller goes on checking the remaining keys.
    ASSERT_TRUE(node.IsDefined());
    switch (key.kind) {
    case Kind::Text:
        // A key written without a value would read as the text "null".
        EXPECT_TRUE(node.IsScalar());
        EXPECT_NO_THROW(node.as<std::string>());
        break;
    case Kind::Int: EXPECT_NO_THROW(node.as<int>()); break;
    case Kind::Int64: EXPECT_NO_THROW(node.as<std::int64_t>()); break;
    case Kind::UInt16: EXPECT_NO_THROW(node.as<std::uint16_t>()); break;
    case Kind::UInt64: EXPECT_NO_THROW(node.as<std::uint64_t>()); break;
    case Kind::Bool: EXPECT_NO_THROW(node.as<bool>()); break;
    case Kind::Float: EXPECT_NO_THROW(node.as<float>()); break;
    case Kind::HeaderPin: {
        const int pin = node.as<int>();
        EXPECT_TRUE(pin >= 1 && pin <= 40) << pin;
        break;
    }
    case Kind::PwmPin: {
        const int pin = node.as<int>();
        // The only header pins this test accepts as hardware PWM pins.
        EXPECT_TRUE(pin == 12 || pin == 32 || pin == 33 || pin == 35) << pin;
        break;
    }
    case Kind::ExpanderPins:
        // Each entry must lie in 0..15, the sixteen pins of the expander.
        for (const int pin : node.as<std::vector<int>>()) EXPECT_TRUE(pin >= 0 && pin < 16) << pin;
        break;
    case Kind::Patterns: {
        // The section is the text before the first dot, so "ircut.on_logic" is checked against
        // "ircut.pins"; with two pins, "10" passes while "1" and "102" fail.
        const std::string section = std::string(key.path).substr(0, std::string(key.path).find('.'));
        // root is const here, so indexing a missing section adds no key.
        const auto pins = root[section]["pins"].as<std::vector<int>>();
        const auto patterns = node.as<std::vector<std::string>>();
        EXPECT_FALSE(patterns.empty());
        for (const auto& pattern : patterns) {
            EXPECT_EQ(pattern.size(), pins.size()) << pattern;
            EXPECT_EQ(pattern.find_first_not_of("01"), std::string::npos) << pattern;
        }
        break;
    }
    }
}

// The dry-run example and the unit's configuration that `cmake --install` installs: neither may miss a key
// nor carry one that nothing reads.
class ConfigFile : public ::testing::TestWithParam<const char*> {};

TEST_P(ConfigFile, HoldsExactlyTheKeysTheServiceReadsWithTheirTypes) {
    const YAML::Node root = YAML::LoadFile((kConfigDir / GetParam()).string());

    std::set<std::string> expected;
    for (const auto& key : kKeys) {
        expected.insert(key.path);
        check_key(root, key);
    }
    std::set<std::string> present;
    collect_leaves(root, "", present);
    std::vector<std::string> unread;
    // set_difference needs sorted input, which std::set gives; only keys present but not listed
    // end up in unread, while missing keys were caught by check_key.
    std::set_difference(present.begin(), present.end(), expected.begin(), expected.end(),
                        std::back_inserter(unread));
    EXPECT_EQ(unread, std::vector<std::string>{}) << "keys that nothing reads";

    // Plain HTTP until the operator adds a certificate.
    EXPECT_EQ(root["api"]["ssl_certificate_chain"].as<std::string>(), "");
    EXPECT_EQ(root["api"]["private_key_file"].as<std::string>(), "");
    // The battery range must not be empty or inverted.
    EXPECT_GT(root["battery"]["max"].as<float>(), root["battery"]["min"].as<float>());
}

// The name generator drops the extension, giving the test names "config" and "unit", because
// GoogleTest allows only letters, digits and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(Examples, ConfigFile, ::testing::Values("config.yaml", "unit.yaml"),
                         [](const auto& info) {
                             const std::string file = info.param;
                             return file.substr(0, file.find('.'));
                         });

// The value of `Name=` in the systemd unit's template; empty when the line is missing.
std::string unit_setting(const std::string& name) {
    std::ifstream in(std::filesystem::path(CONTROL_UNIT_SOURCE_DIR) / "systemd" / "control-unit.service.in");
    for (std::string line; std::getline(in, line);) {
        // The "=" must follow the name directly, so a search for StateDirectory does not match a
        // StateDirectoryMode= line.
        if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    }
    return "";
}

// A unit keeps its files where a reboot leaves them, in the directories that its systemd unit creates,
// and never pings a server nobody named.
TEST(UnitConfig, KeepsItsFilesInTheDirectoriesTheUnitCreatesAndNamesNoServer) {
    const YAML::Node root = YAML::LoadFile((kConfigDir / "unit.yaml").string());
    const std::filesystem::path status_file = root["global"]["status_file"].as<std::string>();
    // The status file must sit directly in /var/lib under the unit's StateDirectory, and the log
    // directory must be /var/log plus its LogsDirectory.
    EXPECT_EQ(status_file.parent_path(), "/var/lib" / std::filesystem::path(unit_setting("StateDirectory")));
    EXPECT_EQ(root["log"]["directory"].as<std::string>(), "/var/log/" + unit_setting("LogsDirectory"));
    // An empty hostname means no server is named.
    EXPECT_EQ(root["server"]["hostname"].as<std::string>(), "");
}

// Each line: a temperature, one TAB, the resistance, as the sensor reader parses them.
TEST(ExampleConfig, TemperatureTableIsTwoNumbersPerLineInOrder) {
    const YAML::Node root = YAML::LoadFile((kConfigDir / "config.yaml").string());
    // The table path is read relative to the configuration directory, where the service is
    // started.
    const auto table = kConfigDir / root["spi_sensor"]["temp_conv_table_file_path"].as<std::string>();
    std::ifstream in(table);
    ASSERT_TRUE(in.is_open()) << table;

    std::vector<std::pair<float, float>> rows;
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(line);
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        // A second tab on the line would mean more than two fields.
        ASSERT_EQ(line.find('\t', tab + 1), std::string::npos);
        const std::string fields[] = {line.substr(0, tab), line.substr(tab + 1)};
        float values[2] = {};
        for (int i = 0; i < 2; ++i) {
            std::size_t used = 0;
            ASSERT_NO_THROW(values[i] = std::stof(fields[i], &used));
            // Requiring every character to be used makes a field such as "25x", which stof would
            // read as 25, fail.
            ASSERT_EQ(used, fields[i].size());
        }
        rows.emplace_back(values[0], values[1]);
    }
    // At least two rows, so the ordering loop has a pair to compare.
    ASSERT_GE(rows.size(), 2U);
    // A thermistor that cools as its resistance rises: both columns strictly monotonic.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // Each row's temperature must be higher than the last and its resistance lower.
        EXPECT_GT(rows[i].first, rows[i - 1].first) << "line " << i + 1;
        EXPECT_LT(rows[i].second, rows[i - 1].second) << "line " << i + 1;
    }
}

}  // namespace
}  // namespace vantaro::control_unit
