#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::run_process;
using testing::TempDir;
using testing::write_file;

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
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--help", "--version"}, {"--version", "--help", "--config", "missing.yaml"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out.rfind("Allowed options:\n", 0), 0U) << result.out;
        EXPECT_NE(result.out.find("--dry-run"), std::string::npos);
        EXPECT_NE(result.out.find("Run in dry-run mode (mock all hardware"), std::string::npos);
        EXPECT_NE(result.out.find("(=config.yaml)"), std::string::npos);
        EXPECT_EQ(result.out.substr(result.out.size() - 2), "\n\n");
        EXPECT_TRUE(result.err.empty());
    }
}

TEST_F(Entry, VersionPrintsOneLineWithoutReadingAFile) {
    const auto result = run({"--version", "--config", "missing.yaml"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out.rfind("control unit version ", 0), 0U);
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    EXPECT_GT(result.out.size(), std::string("control unit version \n").size());
}

TEST_F(Entry, StartUpErrorsGoToStandardErrorWithAFailureStatus) {
    std::filesystem::create_directory(dir_ / "a-directory");
    write_file(dir_ / "no-log.yaml", "global:\n  status_file: x\n");
    write_file(dir_ / "negative.yaml", "log:\n  directory: logs\n  file_size: 1024\n  number_of_files: -1\n");
    write_file(dir_ / "too-many.yaml",
               "log:\n  directory: logs\n  file_size: 1024\n  number_of_files: 4294967296\n");
    struct Case {
        std::vector<std::string> args;
        std::string error_fragment;
    };
    const Case cases[] = {
        {{}, "Config file `config.yaml` does not exist.\n"},
        {{"--config", "other.yaml"}, "Config file `other.yaml` does not exist.\n"},
        {{"--unknown"}, "unrecognised option '--unknown'"},
        {{"--config"}, "--config"},
        {{"--dry-run", "stray"}, "too many positional options"},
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
    EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

TEST_F(Entry, DryRunLogsItsLineFirstAndCreatesBothLogFiles) {
    // Only the log section: start-up goes on past the line and fails on the first key it misses.
    write_file(dir_ / "config.yaml", kLogSection);
    const auto result = run({"--dry-run"});
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_NE(result.err.find("prometheus"), std::string::npos) << result.err;
    const std::string first_line = result.out.substr(0, result.out.find('\n'));
    EXPECT_NE(first_line.find(R"("level":"info","message":"Running in DRY-RUN mode - all hardware operations )"
                              R"(will be mocked","module":"main"})"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "debug.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "logs" / "error.jsonl"));
    EXPECT_NE(testing::read_file(dir_ / "logs" / "debug.jsonl").find("DRY-RUN"), std::string::npos);
}

}  // namespace
}  // namespace vantaro::control_unit
