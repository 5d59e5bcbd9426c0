/*
 * Runs the built control-unit binary as a child process and checks its command-line contract.
 * --help and --version print to standard output and exit 0. Each start-up error exits 1 with its
 * message on standard error and nothing on standard output. A dry run logs its mode line first and
 * creates both log files. Configuration errors name the file and key, and an unreachable GPIO
 * daemon produces hints about what to check. run() puts the binary path in front of the arguments
 * and uses dir_ as the working directory, so the default config.yaml and the relative log
 * directory resolve inside it.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::run_process;
using testing::TempDir;
using testing::write_file;

// A complete log section on its own, with three log files of 1048576 bytes each in logs, relative
// to the working directory.
constexpr const char* kLogSection =
    "log:\n"
    "  directory: logs\n"
    "  file_size: 1048576\n"
    "  number_of_files: 3\n";

class Entry : public ::testing::Test {
protected:
    testing::ProcessResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{CONTROL_UNIT_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, dir_.path());
    }
    TempDir dir_;
};

TEST_F(Entry, HelpWinsOverEverything) {
    // Help is answered even alongside --version and a missing config file, so it comes before the
    // file is read.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--help", "--version"}, {"--version", "--help", "--config", "missing.yaml"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_status, 0);
        // rfind starting at position 0 only matches at the start, so this tests that the output
        // begins with the heading.
        EXPECT_EQ(result.out.rfind("Allowed options:\n", 0), 0U) << result.out;
        EXPECT_NE(result.out.find("--dry-run"), std::string::npos);
        EXPECT_NE(result.out.find("Run in dry-run mode (mock all hardware"), std::string::npos);
        EXPECT_NE(result.out.find("(=config.yaml)"), std::string::npos);
        // The help text ends with a blank line.
        EXPECT_EQ(result.out.substr(result.out.size() - 2), "\n\n");
        EXPECT_TRUE(result.err.empty());
    }
}

TEST_F(Entry, VersionPrintsOneLineWithoutReadingAFile) {
    const auto result = run({"--version", "--config", "missing.yaml"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out.rfind("control unit version ", 0), 0U);
    // One newline means exactly one line of output, and the size check below shows text follows
    // the fixed prefix.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    EXPECT_GT(result.out.size(), std::string("control unit version \n").size());
}

TEST_F(Entry, StartUpErrorsGoToStandardErrorWithAFailureStatus) {
    std::filesystem::create_directory(dir_ / "a-directory");
    write_file(dir_ / "no-log.yaml", "global:\n  status_file: x\n");
    write_file(dir_ / "negative.yaml", "log:\n  directory: logs\n  file_size: 1024\n  number_of_files: -1\n");
    // 4294967296 is one more than a 32-bit unsigned value can hold; its error must name the key.
    write_file(dir_ / "too-many.yaml",
               "log:\n  directory: logs\n  file_size: 1024\n  number_of_files: 4294967296\n");
    struct Case {
        std::vector<std::string> args;
        std::string error_fragment;
    };
    // For cases with an empty fragment, find always matches at 0, so they only require exit status
    // 1 and non-empty standard error.
    const Case cases[] = {
        {{}, "Config file `config.yaml` does not exist.\n"},
        {{"--config", "other.yaml"}, "Config file `other.yaml` does not exist.\n"},
        {{"--unknown"}, "unrecognised option '--unknown'"},
        {{"--config"}, "--config"},
        {{"--dry-run", "stray"}, "too many positional options"},
        // The command line is read whole before --help is answered: help excuses no mistake in it.
        {{"--dry-run", "--help", "--bogus"}, "unrecognised option '--bogus'"},
        {{"--help", "stray"}, "too many positional options"},
        {{"--config", "a-directory"}, ""},
        {{"--config", "no-log.yaml"}, ""},
        {{"--config", "negative.yaml"}, ""},
        {{"--config", "too-many.yaml"}, "log.number_of_files"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_status, 1) << c.error_fragment;
        EXPECT_NE(result.err.find(c.error_fragment), std::string::npos) << result.err;
        EXPECT_FALSE(result.err.empty());
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    // None of these failing runs leaves the logs directory behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(Entry, DryRunLogsItsLineFirstAndCreatesBothLogFiles) {
    // Only the log section: start-up goes on past the line and fails on the first key it misses.
    write_file(dir_ / "config.yaml", kLogSection);
    // The config lacks every section after log, so the run exits 1, and the expected error on
    // standard error names prometheus.
    const auto result = run({"--dry-run"});
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_NE(result.err.find("prometheus"), std::string::npos) << result.err;
    // The dry-run record must be the very first line of standard output, in JSON with level,
    // message and module.
    const std::string first_line = result.out.substr(0, result.out.find('\n'));
    EXPECT_NE(first_line.find(R"("level":"info","message":"Running in DRY-RUN mode - all hardware operations )"
                              R"(will be mocked","module":"main"})"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "debug.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "error.jsonl"));
    EXPECT_NE(testing::read_file(dir_ / "logs" / "debug.jsonl").find("DRY-RUN"), std::string::npos);
}

// Every configuration error on standard error starts with the file and the key's path, the library's own
// words after it; the device checks refuse in a dry run as in a real run. A key read without the typed
// helper is named by the position of its value.
TEST_F(Entry, ConfigurationErrorsNameTheFileAndTheKey) {
    struct Case {
        const char* name;
        std::function<void(YAML::Node&)> edit;
        std::string error;  // "{}" stands for the position of `at` in the written file
        // Marks cases that must be refused before the power holder, the first device, is built.
        bool before_any_device = false;
        // Text searched for in the written file to work out the line and column that replace "{}".
        std::string at{};
    };
    const Case cases[] = {
        {"bad conversion", [](YAML::Node& config) { config["api"]["port"] = "eighty"; },
         "config.yaml: api.port: bad conversion at {} (value \"eighty\")\n", false, "eighty"},
        {"bad conversion outside the typed helper",
         [](YAML::Node& config) { config["api"]["ssl_certificate_chain"] = YAML::Load("{chain: 1}"); },
         "config.yaml: api.ssl_certificate_chain: bad conversion at {}\n", false, "{chain"},
        {"missing key in one of three sections with it", [](YAML::Node& config) { config["focus"].remove("pos_max"); },
         "config.yaml: focus.pos_max: missing\n"},
        {"refused device setting", [](YAML::Node& config) { config["led"]["pwm_frequency"] = 0; },
         "config.yaml: led.pwm_frequency: must be positive, given 0\n", true},
        {"refused header pin", [](YAML::Node& config) { config["battery_refresher"]["pin"] = 263; },
         "config.yaml: battery_refresher.pin: must be a header pin from 1 to 40, given 263\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a full working test configuration and edits one key, so the edit
        // is the only error.
        auto config = testing::service_test_config(dir_.path());
        c.edit(config);
        testing::write_config(dir_ / "config.yaml", config);
        std::string expected = c.error;
        if (!c.at.empty()) {
            const std::string text = testing::read_file(dir_ / "config.yaml");
            const auto at = text.find(c.at);
            ASSERT_NE(at, std::string::npos);
            // On the first line rfind returns npos, and npos + 1 wraps to 0. For "a\nb: eighty",
            // at is 5, line_start is 2, the line is 2 and the column is 5 - 2 + 1 = 4.
            const auto line_start = text.rfind('\n', at) + 1;
            const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
            expected.replace(expected.find("{}"), 2,
                             "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1));
        }
        // A dry run still reads the whole configuration and applies the device checks.
        const auto result = run({"--dry-run"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, expected);
        // The first device start-up builds is the power holder; a refused device setting comes before it.
        if (c.before_any_device) {
            EXPECT_EQ(result.out.find("MockPowerHolder"), std::string::npos) << result.out;
        }
    }
}

// Without a daemon both modes that need one end with status 1 and say what to check; the condition
// failure names its source file relative to the checkout.
TEST_F(Entry, UnreachableDaemonSaysWhatToCheck) {
    // PIGPIO_ADDR and PIGPIO_PORT point the binary at the loopback port held by refusing, where
    // the test expects the connection to the daemon to fail.
    const testing::BoundLoopbackPort refusing;
    const testing::ScopedEnv address("PIGPIO_ADDR", "127.0.0.1");
    const testing::ScopedEnv port("PIGPIO_PORT", std::to_string(refusing.port()));
    testing::write_config(dir_ / "config.yaml", testing::service_test_config(dir_.path()));
    // Runs once with no arguments and once with --set-hw-defaults; both need the daemon.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--set-hw-defaults"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find("Condition failed at control-unit/src/hardware/gpio.cpp:"), std::string::npos)
            << result.err;
        // The source file must appear as a checkout-relative path, without the absolute source
        // directory.
        EXPECT_EQ(result.err.find(CONTROL_UNIT_SOURCE_DIR), std::string::npos) << result.err;
        for (const char* hint : {"pigpio daemon is running", "PIGPIO_ADDR", "PIGPIO_PORT", "--dry-run"}) {
            EXPECT_NE(result.err.find(hint), std::string::npos) << hint;
        }
    }
}

}  // namespace
}  // namespace vantaro::control_unit
