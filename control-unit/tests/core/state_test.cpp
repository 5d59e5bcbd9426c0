/*
 * Tests State, a key-value store on a JSON file addressed by dotted paths such as "FL.focus". get
 * returns an empty optional for a missing or unconvertible value. Each set rewrites the whole file
 * atomically in an indented form, with every value stored as a string. Construction reads an
 * existing file, fails on invalid JSON and creates missing directories, passing each new one to a
 * DirectorySync callback. A set that fails before the file is replaced leaves both the file and
 * memory unchanged.
 */
#include "core/state.hpp"

#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The exact text State writes: four-space indentation, keys in insertion order, every value quoted
// (booleans and numbers too) and a final line end.
constexpr const char* kNineLines =
    "{\n"
    "    \"beacon\": {\n"
    "        \"active\": \"true\"\n"
    "    },\n"
    "    \"FL\": {\n"
    "        \"aperture\": \"10\",\n"
    "        \"focus\": \"250\"\n"
    "    }\n"
    "}\n";

TEST(State, WritesThePrettyFormatAndReadsItBack) {
    TempDir dir;
    const auto path = dir / "sub" / "state.json";
    {
        State state(path);
        // An absent file reads as empty values rather than failing construction.
        EXPECT_FALSE(state.get<bool>("beacon.active"));
        EXPECT_FALSE(std::filesystem::exists(path));  // nothing is written before the first set
        state.set("beacon.active", true);
        state.set("FL.aperture", 10);
        state.set("FL.focus", 7);
        // With 250 replacing 7, the file holds a single focus entry, still after aperture, as
        // kNineLines expects.
        state.set("FL.focus", 250);  // an update keeps its place
    }
    EXPECT_EQ(read_file(path), kNineLines);
    // The temp name used by the atomic write is gone once the state has been written.
    EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "state.json.temp"));

    State reread(path);
    EXPECT_EQ(reread.get<bool>("beacon.active"), true);
    EXPECT_EQ(reread.get<int>("FL.aperture"), 10);
    EXPECT_EQ(reread.get<int>("FL.focus"), 250);
    EXPECT_FALSE(reread.get<int>("FL.zoom"));
}

TEST(State, HandWrittenValuesConvertAndAreRewrittenAsStrings) {
    TempDir dir;
    const auto path = dir / "state.json";
    // Hand-written JSON may use a bare true and bare numbers. " 5 " with spaces still reads as 5,
    // "abc" gives no int, and 12 gives no bool.
    write_file(path, R"({"beacon": {"active": true}, "FR": {"zoom": 12, "focus": "abc", "iris": " 5 "}})");
    State state(path);
    EXPECT_EQ(state.get<bool>("beacon.active"), true);
    EXPECT_EQ(state.get<int>("FR.zoom"), 12);
    EXPECT_EQ(state.get<int>("FR.iris"), 5);
    EXPECT_FALSE(state.get<int>("FR.focus"));
    EXPECT_FALSE(state.get<bool>("FR.zoom"));
    // Any set rewrites the whole tree, so the untouched zoom is written back as the string "12".
    state.set("beacon.active", false);
    const std::string content = read_file(path);
    EXPECT_NE(content.find("\"zoom\": \"12\""), std::string::npos) << content;
    EXPECT_NE(content.find("\"active\": \"false\""), std::string::npos) << content;
}

TEST(State, BooleansReadAsTheGeneralTranslationReadsThem) {
    TempDir dir;
    const auto path = dir / "state.json";
    const std::string texts[] = {"true", "false", "1", "0", " 1 ", "01", "TRUE", "yes", "2", "", "true "};
    for (const auto& text : texts) {
        SCOPED_TRACE("'" + text + "'");
        // Each text is stored in the file and then converted both by State and by a bare ptree
        // node. The two results must match, empty or not, for every text in the list.
        write_file(path, R"({"beacon": {"active": ")" + text + R"("}})");
        boost::property_tree::ptree node;
        node.put_value(text);
        const auto general = node.get_value_optional<bool>();
        EXPECT_EQ(State(path).get<bool>("beacon.active"), general ? std::optional(*general) : std::nullopt);
    }
}

TEST(State, BareFileNameWritesInTheCurrentDirectory) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        // A bare name has an empty parent path, and the store must still write it, here into the
        // changed current directory.
        State state("bare.json");
        state.set("x.y", 1);
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(dir / "bare.json"));
}

TEST(State, InvalidFilesFailConstruction) {
    TempDir dir;
    write_file(dir / "empty.json", "");
    // An empty file is not valid JSON, so unlike an absent file it fails construction.
    EXPECT_ANY_THROW(State(dir / "empty.json"));
    write_file(dir / "bad.json", "{\"a\": ");
    EXPECT_ANY_THROW(State(dir / "bad.json"));
}

TEST(State, FailedSetLeavesFileAndMemoryUnchanged) {
    TempDir dir;
    const auto path = dir / "state.json";
    State state(path);
    state.set("FL.zoom", 3);
    const std::string before = read_file(path);

    // A directory where the temp file should go makes the write fail.
    std::filesystem::create_directory(dir / "state.json.temp");
    EXPECT_ANY_THROW(state.set("FL.zoom", 4));
    EXPECT_ANY_THROW(state.set("FL.focus", 9));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(state.get<int>("FL.zoom"), 3);
    EXPECT_FALSE(state.get<int>("FL.focus"));

    // Once the obstacle is gone, the next set writes the earlier zoom and the new focus, and fresh
    // instances read both back.
    std::filesystem::remove(dir / "state.json.temp");
    state.set("FL.focus", 9);
    EXPECT_EQ(State(path).get<int>("FL.zoom"), 3);
    EXPECT_EQ(State(path).get<int>("FL.focus"), 9);
}

// A created directory is synced before the store can acknowledge a value: the directory that received
// the first new entry and every new level, each after it exists. An existing directory syncs nothing.
TEST(State, CreatedDirectoriesAreSyncedBeforeTheFirstWrite) {
    TempDir dir;
    std::vector<std::filesystem::path> synced;
    const DirectorySync record = [&](const std::filesystem::path& path) {
        EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
        synced.push_back(path);
    };
    {
        // None of a or b exists, so dir (which gains a), a and b are each synced. The test does
        // not fix their order.
        State state(dir / "a" / "b" / "state.json", record);
        EXPECT_THAT(synced, ::testing::UnorderedElementsAre(dir.path(), dir / "a", dir.path() / "a" / "b"));
    }
    synced.clear();
    // The directories now exist, so a second construction syncs nothing.
    State existing(dir / "a" / "b" / "state.json", record);
    EXPECT_THAT(synced, ::testing::IsEmpty());
}

// A configured path with ".." creates and syncs only the directories of its normalised form, and the file
// is written there: "a/b/../../c/state.json" never leaves an unsynced "a/b" behind.
TEST(State, WorksOnTheNormalisedPath) {
    TempDir dir;
    std::vector<std::filesystem::path> synced;
    const DirectorySync record = [&](const std::filesystem::path& path) { synced.push_back(path); };
    State state(dir / "a" / "b" / ".." / ".." / "c" / "state.json", record);
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    // Only dir, which gains c, and the new c are synced; no a or b is ever made.
    EXPECT_THAT(synced, ::testing::ElementsAre(dir.path(), dir / "c"));
    state.set("beacon.active", true);
    EXPECT_EQ(State(dir / "c" / "state.json").get<bool>("beacon.active"), true);
}

// Once the file is replaced, memory follows it even when syncing the directory fails afterwards.
TEST(State, FailedDirectorySyncAfterTheReplacementKeepsMemoryWithTheFile) {
    TempDir dir;
    const auto path = dir / "state.json";
    bool fail = false;
    // The callback throws only once fail is set, so construction and the first set succeed.
    State state(path, [&](const std::filesystem::path&) {
        if (fail) throw std::runtime_error("directory sync refused");
    });
    state.set("FL.zoom", 3);
    fail = true;
    // DirectorySyncError marks a failure after the rename, when memory already follows the new
    // file, unlike the earlier failures that leave memory unchanged.
    EXPECT_THROW(state.set("FL.zoom", 4), DirectorySyncError);
    EXPECT_EQ(state.get<int>("FL.zoom"), 4);
    EXPECT_EQ(State(path).get<int>("FL.zoom"), 4);
}

}  // namespace
}  // namespace vantaro::control_unit
