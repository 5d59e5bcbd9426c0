#include "core/misc.hpp"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::TempDir;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Ensure, MessageForms) {
    const int value = 3;
    try {
        ENSURE(value == 4);
        FAIL();
    } catch (const ensure_error& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("Condition failed at ", 0), 0U);
        EXPECT_NE(message.find("misc_test.cpp:"), std::string::npos);
        EXPECT_TRUE(ends_with(message, ": `value == 4`")) << message;
    }
    try {
        ENSURE(value == 4, "value is {}", value);
        FAIL();
    } catch (const ensure_error& error) {
        EXPECT_TRUE(ends_with(error.what(), ": `value == 4` (value is 3)")) << error.what();
    }
    EXPECT_NO_THROW(ENSURE(value == 3, "unused {}", value));
}

TEST(PositiveModulo, Table) {
    struct Case { int a, b, expected; };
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
        positive_modulo(5, 0);
        FAIL();
    } catch (const ensure_error& error) {
        EXPECT_TRUE(ends_with(error.what(), ": `b != 0`")) << error.what();
    }
}

TEST(OpenFile, MissingDirectoryNamesThePathAsPassed) {
    try {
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
        fsync_file("missing-file-xyz");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Fsync open failed for `" + std::filesystem::absolute("missing-file-xyz").string() + "`.");
    }
    try {
        fsync_file(dir.path());
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Fsync open failed for `", 0), 0U);
    }
}

}  // namespace
}  // namespace vantaro::control_unit
