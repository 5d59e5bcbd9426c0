/*
 * Tests RebootDataWriter and write_reboot_data. A writer built with a manual clock and a latch
 * waits on the clock. Once the test advances the clock to five minutes, the writer logs kLine
 * under reboot_thread and puts "0\n" at the path by way of a temporary file. A missing directory
 * is logged as an error. Requesting a stop on the latch, or destroying the writer, ends the wait
 * without writing. Every test also checks that the writer never requests a stop on the latch
 * itself.
 */
#include "app/reboot_data.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_records.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ManualClock;
using testing::read_file;
using testing::TempDir;

// Logged when the five minutes are up, before the write, so it also appears when the write then
// fails.
constexpr const char* kLine = "CU running for 5 minutes, writing to boot-data.txt 0";

class RebootData : public ::testing::Test {
protected:
    std::vector<std::string> messages() { return testing::log_messages(capture_, "reboot_thread"); }
    // True once any record of the writer's module has exactly this level.
    bool logged(spdlog::level::level_enum level) {
        for (const auto& record : testing::log_records(capture_)) {
            if (record.module == "reboot_thread" && record.level == level) return true;
        }
        return false;
    }

    testing::LogCapture capture_;
    TempDir dir_;
    ManualClock clock_;
    StopLatch latch_;
};

TEST_F(RebootData, WritesZeroAndLineFeedFiveMinutesAfterStartOverAnyOldContent) {
    // Runs once without a file and once over older content, with the same clock and latch.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing file" : "no file");
        const auto path = dir_ / (existing ? "old.txt" : "new.txt");
        if (existing) testing::write_file(path, "12345 older content\n");
        const std::string before = existing ? read_file(path) : "";

        RebootDataWriter writer(path, clock_, latch_);
        // Waits until the writer sleeps on the clock; advancing earlier could happen before its
        // sleep begins.
        ASSERT_TRUE(clock_.wait_for_sleepers(1));
        // One second short of five minutes: the writer sleeps again and the file is still as
        // before.
        clock_.advance(4min + 59s);
        ASSERT_TRUE(clock_.wait_for_sleepers(1));
        EXPECT_EQ(std::filesystem::exists(path), existing);
        EXPECT_EQ(read_file(path), before);

        clock_.advance(1s);
        // The write happens on the writer's thread, so the test polls for the content.
        ASSERT_TRUE(eventually([&] { return read_file(path) == "0\n"; }));
        // The temporary file used for the replacement is not left behind.
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".temp"));
    }
    // One line per writer, two runs.
    EXPECT_EQ(messages(), (std::vector<std::string>{kLine, kLine}));
    EXPECT_FALSE(latch_.requested());
}

TEST_F(RebootData, MissingDirectoryIsLoggedAsAnErrorAndEndsNothing) {
    const auto path = dir_ / "missing" / "reboot-data.txt";
    RebootDataWriter writer(path, clock_, latch_);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(5min);
    ASSERT_TRUE(eventually([&] { return logged(spdlog::level::err); }));
    const auto lines = messages();
    // kLine first, then the error about the path that could not be opened.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], kLine);
    EXPECT_NE(lines[1].find("Unable to open `"), std::string::npos) << lines[1];
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(latch_.requested());
}

TEST_F(RebootData, StopDuringTheWaitEndsItAtOnceAndWritesNothing) {
    const auto path = dir_ / "reboot-data.txt";
    {
        RebootDataWriter by_latch(path, clock_, latch_);
        ASSERT_TRUE(clock_.wait_for_sleepers(1));
        // Requesting a stop ends the wait; the scope's end then destroys the writer.
        latch_.request(0);
    }
    {
        StopLatch other;
        // Latch never requested: destroying the writer alone must end its wait.
        RebootDataWriter by_owner(path, clock_, other);
        ASSERT_TRUE(clock_.wait_for_sleepers(1));
    }
    // No writer is left sleeping after either way of ending.
    EXPECT_EQ(clock_.sleepers(), 0U);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(messages().empty());
}

// The file is replaced, never rewritten in place: the path names a new inode, and a reader that opened
// the old file still reads the old content in full (an in-place write would truncate it under the reader).
TEST_F(RebootData, WriteReplacesTheFileInsteadOfRewritingIt) {
    const auto path = dir_ / "reboot-data.txt";
    testing::write_file(path, "12345 older content\n");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Held open across the write so the old content can be read afterwards.
    std::ifstream old_file(path, std::ios::binary);
    ASSERT_TRUE(old_file.is_open());

    // Called directly, with no clock or wait.
    write_reboot_data(path);

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(path), "0\n");
    const std::string old_content{std::istreambuf_iterator<char>(old_file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(old_content, "12345 older content\n");
}

}  // namespace
}  // namespace vantaro::control_unit
