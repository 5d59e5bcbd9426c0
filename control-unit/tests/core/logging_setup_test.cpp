/*
 * Checks setup_logging, which installs a process-wide default spdlog logger with a console sink
 * and two JSON-lines files in a given directory. As the first test shows, debug.jsonl takes debug
 * records and above, error.jsonl takes only errors, and the console shows warnings and above.
 * Further tests cover appending to files that already exist, size-based rotation with a bounded
 * number of backups, resolving ".." before any directory is created, and the exception thrown when
 * the directory cannot be made. setup_logging replaces the default logger for every later test, so
 * the fixture saves the previous one when it is constructed and puts it back in TearDown.
 */
#include "core/logging_setup.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::read_file;
using testing::TempDir;

// Restores the default logger that the other tests rely on.
class LoggingSetup : public ::testing::Test {
protected:
    void TearDown() override {
        // Flush first so that nothing the test logged is still buffered when its logger is
        // replaced.
        spdlog::default_logger()->flush();
        spdlog::set_default_logger(previous_);
    }
    static std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        // The search restarts one character past each hit, so overlapping occurrences are counted:
        // "aa" in "aaa" counts 2.
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }

    // This is initialised when the fixture is constructed, before the test body calls
    // setup_logging, so it holds the logger that was in force before the test.
    std::shared_ptr<spdlog::logger> previous_ = spdlog::default_logger();
    TempDir dir_;
};

TEST_F(LoggingSetup, EachSinkGetsItsLevels) {
    const auto logs = dir_ / "nested" / "logs";
    ::testing::internal::CaptureStdout();
    // The limit is 1 << 20 = 1048576 bytes with 3 backups. "nested/logs" does not exist yet, so
    // the call must create both levels.
    setup_logging(1 << 20, 3, logs);
    EXPECT_TRUE(std::filesystem::exists(logs / "debug.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(logs / "error.jsonl"));

    const Logger logger("sinks");
    logger.debug("only-debug");
    logger.warning("a-warning");
    logger.error("an-error");
    // Flush before reading stdout and the files, since records may still sit in the sink buffers.
    spdlog::default_logger()->flush();
    const std::string console = ::testing::internal::GetCapturedStdout();

    const std::string debug_file = read_file(logs / "debug.jsonl");
    const std::string error_file = read_file(logs / "error.jsonl");
    EXPECT_EQ(count(debug_file, "only-debug"), 1U);
    EXPECT_EQ(count(debug_file, "a-warning"), 1U);
    EXPECT_EQ(count(debug_file, "an-error"), 1U);
    EXPECT_EQ(count(error_file, "only-debug") + count(error_file, "a-warning"), 0U);
    EXPECT_EQ(count(error_file, "an-error"), 1U);
    EXPECT_EQ(count(console, "only-debug"), 0U);
    EXPECT_EQ(count(console, "a-warning"), 1U);
    EXPECT_EQ(count(console, "an-error"), 1U);
    // Bare lines: the file holds exactly the JSON record and a line end.
    EXPECT_EQ(error_file.front(), '{');
    // The last two characters are the closing brace of the single record and its line end, so
    // there is no trailing text or blank line.
    EXPECT_EQ(error_file.substr(error_file.size() - 2), "}\n");
}

TEST_F(LoggingSetup, AppendsToExistingFilesAndRotatesAtTheSizeLimit) {
    testing::write_file(dir_ / "debug.jsonl", "earlier line\n");
    // The limit is 400 bytes with 2 backups. The test expects exactly debug.1 and debug.2
    // afterwards, so rotation keeps no more than 2 old files.
    setup_logging(400, 2, dir_.path());
    // rfind at position 0 is a prefix check: the earlier content stays at the start, so opening
    // appends rather than truncates.
    EXPECT_EQ(read_file(dir_ / "debug.jsonl").rfind("earlier line\n", 0), 0U);

    const Logger logger("rotation");
    for (int i = 0; i < 12; ++i) logger.debug("line number {} with some padding to grow the file", i);
    spdlog::default_logger()->flush();

    EXPECT_TRUE(std::filesystem::exists(dir_ / "debug.1.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "debug.2.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "debug.3.jsonl"));
    EXPECT_LE(std::filesystem::file_size(dir_ / "debug.jsonl"), 400U);
    // The newest record, number 11, is in the live file after the last rotation.
    EXPECT_NE(read_file(dir_ / "debug.jsonl").find("line number 11"), std::string::npos);
    // Only debug records were logged, so the error file never reaches its limit and is never
    // rotated.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "error.1.jsonl"));
}

// "a/b/../../c" is the directory "c": "a/b" is never created, and the files are written in "c".
TEST_F(LoggingSetup, DotDotInTheDirectoryIsResolvedFirst) {
    setup_logging(1024, 1, dir_ / "a" / "b" / ".." / ".." / "c");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "c" / "debug.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "c" / "error.jsonl"));
}

TEST_F(LoggingSetup, DirectoryThatCannotBeCreatedThrows) {
    testing::write_file(dir_ / "file", "x");
    // "file" is a regular file, so "file/logs" cannot be created and the filesystem_error
    // propagates out of setup_logging.
    EXPECT_THROW(setup_logging(1024, 1, dir_ / "file" / "logs"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vantaro::control_unit
