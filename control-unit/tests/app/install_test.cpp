#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

// The service as `cmake --install` puts it into a prefix, run outside the checkout and the build tree.

namespace vantaro::control_unit {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Start-up and an orderly stop take milliseconds; these only bound a hang on a loaded machine.
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{60};

// Installs the existing build into `prefix`; nothing is rebuilt.
void install(const TempDir& prefix) {
    const auto result = testing::run_process(
        {CONTROL_UNIT_CMAKE_COMMAND, "--install", CONTROL_UNIT_BUILD_DIR, "--prefix", prefix.path().string()},
        prefix.path());
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
}

testing::MaybeReply get(std::uint16_t port, const std::string& target) {
    return testing::http_exchange(port, testing::HttpTestClient::request("GET", target));
}

TEST(Install, TheInstalledServiceServesTheUiFromItsOwnDataDirectory) {
    TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(install(prefix));
    const auto program = prefix / "bin" / "control-unit";
    const auto data = prefix / "share" / "control-unit";
    // A mark added to the installed copy shows that this copy, not the checkout's, is served.
    const std::string mark = "/* the installed copy */\n";
    const auto css = data / "swagger-ui" / "index.css";
    testing::write_file(css, testing::read_file(css) + mark);

    // As the README sets it up: configuration and temperature table in one directory, where the service
    // runs and the table's relative path resolves, and the server named.
    TempDir etc;
    fs::copy_file(data / "temperature_table.tsv", etc / "temperature_table.tsv");
    YAML::Node config = testing::service_test_config(etc.path(), data);
    config["spi_sensor"]["temp_conv_table_file_path"] = "temperature_table.tsv";
    config["server"]["hostname"] = "server.invalid";
    testing::write_config(etc / "config.yaml", config);

    testing::ServiceProcess service(etc.path(), {"--dry-run", "--config", "config.yaml"}, {}, program.string());
    const auto port = service.api_port(kStartLimit);
    ASSERT_TRUE(port) << service.out() << service.err();
    const auto page = get(*port, "/swagger/ui");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(R"(<script src="swagger-ui-bundle.js")"), std::string::npos) << page->body;
    const auto file = get(*port, "/swagger/index.css");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_TRUE(file->body.ends_with(mark)) << file->body.substr(0, 200);

    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(kStopLimit), 0) << service.out() << service.err();
}

// Until the operator names the server, start-up refuses rather than ping some host.
TEST(Install, TheInstalledConfigurationRefusesToStartUntilTheServerIsNamed) {
    TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(install(prefix));
    // Unedited but for its files and ports, which the test keeps in its own directory.
    TempDir etc;
    const auto data = prefix / "share" / "control-unit";
    testing::write_config(etc / "config.yaml", testing::service_test_config(etc.path(), data));

    testing::ServiceProcess service(etc.path(), {"--dry-run", "--config", "config.yaml"}, {},
                                    (prefix / "bin" / "control-unit").string());
    EXPECT_EQ(service.wait_exit(kStopLimit), 1) << service.out();
    EXPECT_EQ(service.err(), "config.yaml: server.hostname: hostname must not be empty\n");
}

TEST(Install, TheUnitStartsTheInstalledProgram) {
    TempDir prefix;
    ASSERT_NO_FATAL_FAILURE(install(prefix));
    const auto unit = prefix / "lib" / "systemd" / "system" / "control-unit.service";
    const std::string text = testing::read_file(unit);
    const std::string exec_start =
        "\nExecStart=" + (prefix / "bin" / "control-unit").string() + " --config /etc/control-unit/config.yaml\n";
    EXPECT_NE(text.find(exec_start), std::string::npos) << text;

    const fs::path analyze = "/usr/bin/systemd-analyze";
    if (!fs::exists(analyze)) GTEST_SKIP() << analyze << " is missing: the unit file is not verified";
    const auto verify = testing::run_process({analyze.string(), "verify", unit.string()}, prefix.path());
    EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "");
}

// A unit's build: the service alone, configured on a machine without GoogleTest.
TEST(Install, AUnitBuildNeedsNoGoogleTest) {
    TempDir build;
    const auto configure = testing::run_process(
        {CONTROL_UNIT_CMAKE_COMMAND, "-S", CONTROL_UNIT_SOURCE_DIR "/..", "-B", build.path().string(),
         "-DBUILD_TESTING=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
        build.path());
    ASSERT_EQ(configure.exit_status, 0) << configure.out << configure.err;
    const auto targets = testing::run_process(
        {CONTROL_UNIT_CMAKE_COMMAND, "--build", build.path().string(), "--target", "help"}, build.path());
    EXPECT_NE(targets.out.find("control-unit-installed"), std::string::npos) << targets.out;
    EXPECT_EQ(targets.out.find("control-unit-tests"), std::string::npos) << targets.out;
}

}  // namespace
}  // namespace vantaro::control_unit
