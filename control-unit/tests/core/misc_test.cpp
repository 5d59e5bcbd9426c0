/*
 * Tests the helpers of core/misc, starting with the ENSURE check macro and its message format. It
 * also covers positive_modulo over signs and integer limits, file streams that throw on failure,
 * the fsync helpers, directory creation with a sync per level, and write_file_atomically. The
 * atomic-write tests inject FileSync and DirectorySync callbacks for two purposes: to inspect the
 * files on disk at each sync point, and to force failures. They check that any failure before or
 * at the rename leaves the old file as it was and no temporary file behind.
 */
#include "core/misc.hpp"

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::TempDir;

bool ends_with(const std::string& text, const std::string& tail) {
    // The size check comes first because text.size() - tail.size() would wrap around as an
    // unsigned value when the tail is longer than the text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Ensure, MessageForms) {
    const int value = 3;
    try {
        ENSURE(value == 4);
        FAIL();
    } catch (const ensure_error& error) {
        const std::string message = error.what();
        // rfind at position 0 succeeds only for a prefix. The message must therefore start with
        // this text, then name the source file and line, and end with the condition's source text
        // in backticks.
        EXPECT_EQ(message.rfind("Condition failed at ", 0), 0U);
        EXPECT_NE(message.find("misc_test.cpp:"), std::string::npos);
        EXPECT_TRUE(ends_with(message, ": `value == 4`")) << message;
    }
    try {
        // The optional format string and its arguments are appended in parentheses after the
        // condition: value 3 gives " (value is 3)".
        ENSURE(value == 4, "value is {}", value);
        FAIL();
    } catch (const ensure_error& error) {
        EXPECT_TRUE(ends_with(error.what(), ": `value == 4` (value is 3)")) << error.what();
    }
    // A passing check throws nothing, even when a format string is given.
    EXPECT_NO_THROW(ENSURE(value == 3, "unused {}", value));
}

TEST(PositiveModulo, Table) {
    struct Case { int a, b, expected; };
    // In every row the result lies in [0, |b|) whatever the signs: -1 mod 8 gives 7, and -9 mod -8
    // gives 7 rather than -1. The INT_MIN rows cover inputs where a plain a % b or negating b
    // would overflow, e.g. -1 mod INT_MIN gives INT_MAX and INT_MIN mod -1 gives 0.
    const Case cases[] = {
        {-1, 8, 7}, {9, 8, 1}, {-9, -8, 7}, {16, 8, 0}, {0, 8, 0}, {-8, 8, 0},
        {INT_MIN, 8, 0}, {INT_MAX, 8, 7}, {INT_MIN, INT_MIN, 0}, {-1, INT_MIN, INT_MAX},
        {INT_MAX, INT_MIN, INT_MAX}, {INT_MIN, -1, 0}, {INT_MIN, 3, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(positive_modulo(c.a, c.b), c.expected) << c.a << " mod " << c.b;
    }
}

TEST(PositiveModulo, ZeroDivisorFailsTheCheck) {
    try {
        // A zero divisor fails the b != 0 check inside positive_modulo instead of being used to
        // divide.
        positive_modulo(5, 0);
        FAIL();
    } catch (const ensure_error& error) {
        EXPECT_TRUE(ends_with(error.what(), ": `b != 0`")) << error.what();
    }
}

TEST(OpenFile, MissingDirectoryNamesThePathAsPassed) {
    try {
        // The path is relative, and the message quotes it exactly as passed, not made absolute.
        open_output_file("no-such-dir-xyz/out.txt");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to open `no-such-dir-xyz/out.txt`.");
    }
    EXPECT_THROW(open_input_file("no-such-file-xyz"), std::runtime_error);
}

TEST(OpenFile, StreamThrowsOnReadPastTheEnd) {
    TempDir dir;
    {
        auto out = open_output_file(dir / "data.txt");
        out << "first line\n";
    }
    auto in = open_input_file(dir / "data.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "first line");
    in >> std::ws;  // reaching the end while skipping white space only sets eof
    EXPECT_TRUE(in.eof());
    EXPECT_THROW(std::getline(in, line), std::ios_base::failure);
}

TEST(FsyncFile, SucceedsOnAFileAndNamesTheAbsolutePathOnFailure) {
    TempDir dir;
    testing::write_file(dir / "f", "data");
    EXPECT_NO_THROW(fsync_file(dir / "f"));
    EXPECT_NO_THROW(fsync_directory(dir.path()));
    try {
        // Unlike open_output_file above, a relative missing name is reported in absolute form.
        fsync_file("missing-file-xyz");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Fsync open failed for `" + std::filesystem::absolute("missing-file-xyz").string() + "`.");
    }
    try {
        // A directory is expected to fail at the open step as well, so only the message prefix is
        // checked.
        fsync_file(dir.path());
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Fsync open failed for `", 0), 0U);
    }
}

// Only the levels of the normalised path are created, each of them synced: "a/b/.." never makes an "a/b".
TEST(CreateDirectoriesDurably, DotDotCreatesOnlyTheNormalisedLevels) {
    TempDir dir;
    std::vector<std::filesystem::path> synced;
    // The two ".." levels cancel "a/b", so the normalised target is dir/c/d. The callback is
    // called in creation order, starting with the existing parent that receives the first new
    // entry.
    create_directories_durably(dir / "a" / "b" / ".." / ".." / "c" / "d",
                               [&](const std::filesystem::path& path) { synced.push_back(path); });
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "c" / "d"));
    EXPECT_EQ(synced, (std::vector<std::filesystem::path>{dir.path(), dir / "c", dir.path() / "c" / "d"}));
}

// The temporary file reaches the disk before it is renamed over the old one, and the directory entry after.
TEST(WriteFileAtomically, SyncsTheTempFileBeforeTheRenameAndTheDirectoryAfterIt) {
    TempDir dir;
    const auto path = dir / "state.json";
    const auto temp = dir / "state.json.temp";
    testing::write_file(path, "old");
    std::vector<std::string> steps;
    // At sync time the temp file must already hold "new" while the target still holds "old". The
    // callback then performs the real fsync on the descriptor it is given.
    const FileSync sync_file = [&](int fd, const std::filesystem::path& synced) {
        EXPECT_EQ(synced, temp);
        EXPECT_EQ(testing::read_file(temp), "new");
        EXPECT_EQ(testing::read_file(path), "old");
        fsync_descriptor(fd, synced);
        steps.push_back("file");
    };
    // By the time of the directory sync the temp name is gone and the target reads "new", so the
    // directory is synced after the rename.
    const DirectorySync sync_directory = [&](const std::filesystem::path& synced) {
        EXPECT_EQ(synced, dir.path());
        EXPECT_FALSE(std::filesystem::exists(temp));
        EXPECT_EQ(testing::read_file(path), "new");
        steps.push_back("directory");
    };
    write_file_atomically(path, "new", sync_file, sync_directory);
    EXPECT_EQ(steps, (std::vector<std::string>{"file", "directory"}));
}

// Every failure before the rename says what failed, on which file and why, takes the temporary file away
// (a full disk gets its space back) and leaves the old file as it was.
TEST(WriteFileAtomically, FailuresBeforeTheRenameKeepTheOldFileAndLeaveNoTempFile) {
    TempDir dir;
    const auto path = dir / "state.json";
    const auto temp = dir / "state.json.temp";
    const std::string temp_text = std::filesystem::absolute(temp).string();
    // Throws instead of syncing, to make the step between writing and renaming fail.
    const FileSync failing_sync = [](int, const std::filesystem::path&) { throw std::runtime_error("sync refused"); };
    struct Case {
        std::string what;
        std::function<void()> arrange;
        FileSync sync_file;
        std::string message;
    };
    // /dev/full opens normally but fails every write with "No space left on device", so a symlink
    // to it at the temp name makes the write fail. A directory at the temp name makes the open
    // fail. Each expected message names the operation, the absolute temp path and the system error
    // text.
    const Case cases[] = {
        {"full disk", [&] { std::filesystem::create_symlink("/dev/full", temp); }, fsync_descriptor,
         "Unable to write `" + temp_text + "`: No space left on device"},
        {"failed sync", [] {}, failing_sync, "sync refused"},
        {"temp path taken by a directory", [&] { std::filesystem::create_directory(temp); }, fsync_descriptor,
         "Unable to open `" + temp_text + "`: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_file(path, "old");
        c.arrange();
        try {
            // No directory callback is passed here, so the default is used for that step.
            write_file_atomically(path, "new", c.sync_file);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(testing::read_file(path), "old");
        // is_regular_file follows links, so is_symlink is needed to catch a leftover link to
        // /dev/full. A directory placed by the test may remain, and it is removed below.
        EXPECT_FALSE(std::filesystem::is_regular_file(temp) || std::filesystem::is_symlink(temp));
        // Clears whatever the case left at the temp name, so the next round starts with the name
        // free.
        std::filesystem::remove(temp);
    }

    // A rename that fails (the target is a directory) removes the written temporary file as well.
    const auto taken = std::filesystem::absolute(dir / "taken").string();
    // Renaming a file over a directory fails with "Is a directory", after the temp file has
    // already been written and synced.
    std::filesystem::create_directory(taken);
    try {
        write_file_atomically(taken, "new");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Unable to rename `" + taken + ".temp` to `" + taken + "`: Is a directory");
    }
    // The temp file written before the failed rename is removed too.
    EXPECT_FALSE(std::filesystem::exists(dir / "taken.temp"));
}

}  // namespace
}  // namespace vantaro::control_unit
