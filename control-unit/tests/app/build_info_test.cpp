/*
 * Runs the CMake script that writes build_info.cpp from its template against a throwaway git
 * repository and reads back the revision it records. The revision is the 12-character short hash
 * of HEAD, with "-dirty" while tracked files have uncommitted changes, or "unknown" outside a
 * checkout. The build date is a UTC timestamp ending in Z. git() runs in repo_ with a fixed
 * identity, and generate() runs the script with out_ as its working directory and parses the
 * output file.
 */
#include <regex>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::read_file;
using testing::run_process;
using testing::TempDir;

// The build-time script that fixes the revision and build date, run as the build runs it.
class BuildInfo : public ::testing::Test {
protected:
    std::string git(std::vector<std::string> args) {
        // The -c options give commits an author and turn signing off, so commit succeeds whatever
        // the user's own git configuration holds.
        args.insert(args.begin(), {"/usr/bin/env", "git", "-c", "user.name=Build Test", "-c",
                                   "user.email=build@example.invalid", "-c", "commit.gpgsign=false"});
        const auto result = run_process(args, repo_.path());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return result.out;
    }
    std::string head() {
        auto text = git({"rev-parse", "--short=12", "HEAD"});
        // rev-parse ends its output with a newline, which is cut off here.
        return text.substr(0, text.find('\n'));
    }
    // Runs the script and returns the revision it wrote.
    std::string generate(const std::filesystem::path& source_dir) {
        const auto result = run_process({CONTROL_UNIT_CMAKE_COMMAND, "-DSOURCE_DIR=" + source_dir.string(),
                                         std::string("-DTEMPLATE=") + CONTROL_UNIT_SOURCE_DIR + "/build_info.cpp.in",
                                         "-DOUTPUT=" + output_.string(), "-P", CONTROL_UNIT_BUILD_INFO_SCRIPT},
                                        out_.path());
        EXPECT_EQ(result.exit_status, 0) << result.err;
        std::smatch match;
        const std::string text = read_file(output_);
        if (!std::regex_search(text, match, std::regex(R"re(revision = "([^"]*)";)re"))) return "<none>";
        EXPECT_TRUE(std::regex_search(text, std::regex(R"re(build_date = "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ";)re")))
            << text;
        return match[1];
    }

    TempDir repo_;
    TempDir out_;
    const std::filesystem::path output_ = out_ / "build_info.cpp";
};

TEST_F(BuildInfo, FollowsTheCheckoutAtEveryBuildAndRewritesOnlyOnChange) {
    git({"init", "-q"});
    testing::write_file(repo_ / "file.txt", "one\n");
    git({"add", "file.txt"});
    git({"commit", "-q", "-m", "first"});
    const std::string first = head();
    EXPECT_EQ(generate(repo_.path()), first);

    // An unchanged tree leaves the generated source alone, so nothing is recompiled.
    const auto written = std::filesystem::last_write_time(output_);
    const std::string content = read_file(output_);
    EXPECT_EQ(generate(repo_.path()), first);
    // An unchanged modification time shows the script compares before writing rather than always
    // rewriting.
    EXPECT_EQ(std::filesystem::last_write_time(output_), written);
    EXPECT_EQ(read_file(output_), content);

    testing::write_file(repo_ / "file.txt", "two\n");
    EXPECT_EQ(generate(repo_.path()), first + "-dirty");
    testing::write_file(repo_ / "untracked.txt", "x\n");
    // The tree is already dirty from the change to file.txt, so adding an untracked file still
    // gives "-dirty".
    EXPECT_EQ(generate(repo_.path()), first + "-dirty");

    git({"commit", "-q", "-am", "second"});
    const std::string second = head();
    EXPECT_NE(second, first);
    // commit -a leaves untracked.txt untracked, yet the revision has no "-dirty", so untracked
    // files alone do not mark the tree dirty.
    EXPECT_EQ(generate(repo_.path()), second);

    TempDir not_a_checkout;
    // A directory with no repository gives "unknown" rather than a failed script run.
    EXPECT_EQ(generate(not_a_checkout.path()), "unknown");
}

}  // namespace
}  // namespace vantaro::control_unit
