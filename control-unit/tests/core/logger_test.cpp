/*
 * Tests the JSON logger: each record is one compact JSON object whose keys come in sorted order
 * (asctime, level, message, module, then request_id when given), stamped in UTC with nine
 * fractional digits. A LogCapture opened before logging collects the written lines with their
 * spdlog levels, and lines() is read afterwards. format_time is checked against the date library's
 * formatter, and the message text against escaping, brace unescaping and invalid UTF-8.
 */
#include "core/logger.hpp"

#include <algorithm>
#include <regex>

#include <date/date.h>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace vantaro::control_unit {
namespace {

using testing::LogCapture;

// The stamp is always 35 characters: 10 for the date, 1 for T, 8 for the time, 1 for the dot, 9
// digits and 6 for the offset.
const std::regex kTimeStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{9}\+00:00)");

TEST(FormatTime, NineFractionalDigitsAndUtcOffset) {
    using namespace std::chrono;
    const auto whole = date::sys_days{date::year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
    EXPECT_EQ(format_time(whole), "2024-01-02T03:04:05.000000000+00:00");
    EXPECT_EQ(format_time(time_point_cast<system_clock::duration>(whole + nanoseconds{123456789})),
              "2024-01-02T03:04:05.123456789+00:00");
    // Written without the stream formatter: it must agree with it, around the epoch and leap days too.
    const system_clock::time_point instants[] = {
        system_clock::time_point{},
        system_clock::time_point{} - nanoseconds{1},
        date::sys_days{date::year{2000} / 2 / 29} + hours{23} + minutes{59} + seconds{59},
        date::sys_days{date::year{1900} / 3 / 1} + nanoseconds{7},
        date::sys_days{date::year{2199} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + nanoseconds{999999999},
    };
    // Each instant is cast to nanoseconds so the date library also prints nine fractional digits;
    // the set covers one nanosecond before the epoch, a leap day, 1900 (no leap day) and the last
    // nanosecond of 2199.
    for (const auto instant : instants) {
        EXPECT_EQ(format_time(instant), date::format("%FT%T%Ez", time_point_cast<nanoseconds>(instant)));
    }
}

TEST(Logger, RecordHasSortedKeysAndCompactForm) {
    LogCapture capture;
    Logger("main").info("APPLICATION {}", "STARTING");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    const std::string& text = lines[0].text;
    const std::string prefix = R"({"asctime":")";
    ASSERT_EQ(text.rfind(prefix, 0), 0U) << text;
    // The 35 characters after the prefix are the stamp, so the rest of the record can be compared
    // exactly.
    const std::string stamp = text.substr(prefix.size(), 35);
    EXPECT_TRUE(std::regex_match(stamp, kTimeStamp)) << stamp;
    EXPECT_EQ(text.substr(prefix.size() + 35),
              R"(","level":"info","message":"APPLICATION STARTING","module":"main"})");
}

TEST(Logger, LevelsMapToTextsAndSpdlogLevels) {
    LogCapture capture;
    const Logger logger("m");
    logger.debug("d");
    logger.info("i");
    logger.warning("w");
    logger.error("e");
    logger.critical("c");
    // Levels 5 and -1 write no line, so the seven calls leave five lines.
    logger.log(5, "never");
    logger.log(-1, "never");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5U);
    const std::pair<spdlog::level::level_enum, std::string> expected[] = {
        {spdlog::level::debug, "debug"}, {spdlog::level::info, "info"}, {spdlog::level::warn, "warning"},
        {spdlog::level::err, "error"},   {spdlog::level::critical, "critical"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].first);
        EXPECT_EQ(nlohmann::json::parse(lines[i].text)["level"], expected[i].second);
    }
}

TEST(Logger, MessageEscaping) {
    struct Case {
        std::string message;
        std::string expected_fragment;
    };
    // A newline becomes a space, a carriage return is escaped as \r, quote and backslash are
    // escaped, and UTF-8 passes through as raw bytes.
    const Case cases[] = {
        {"two\nwords", R"("message":"two words")"},
        {"carriage\rreturn", R"("message":"carriage\rreturn")"},
        {"quote \" and backslash \\", R"("message":"quote \" and backslash \\")"},
        {"caf\xC3\xA9", "\"message\":\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so each iteration sees only its own single line.
        LogCapture capture;
        Logger("m").info("{}", c.message);
        ASSERT_EQ(capture.lines().size(), 1U);
        EXPECT_NE(capture.lines()[0].text.find(c.expected_fragment), std::string::npos)
            << capture.lines()[0].text;
    }
}

TEST(Logger, BracesWithoutArgumentsAreUnescapedByFmt) {
    LogCapture capture;
    Logger("m").info("{{literal}}");
    EXPECT_EQ(nlohmann::json::parse(capture.lines().at(0).text)["message"], "{literal}");
}

TEST(Logger, EveryRecordIsTheSerializersCompactForm) {
    LogCapture capture;
    const auto id = boost::uuids::string_generator()("4f1c2a3b-0000-4000-8000-00000000abcd");
    const std::string messages[] = {"plain text", "a \"quote\"", "back\\slash", "tab\there", "two\nlines",
                                    "\x01 control", "\x7f delete", "caf\xC3\xA9", ""};
    for (const auto& message : messages) {
        Logger("m").info("{}", message);
        // Each message is written twice, once without and once with a request id, so line index /
        // 2 gives back its message.
        Logger("Api Controller").debug_with_request_id(id, "{}", message);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2 * std::size(messages));
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const auto record = nlohmann::json::parse(lines[index].text);
        // Parsing and dumping again yields the sorted-key compact form, so equality shows the
        // logger already wrote exactly that form.
        EXPECT_EQ(record.dump(), lines[index].text);
        std::string expected = messages[index / 2];
        // Only newlines are changed in the message; tabs and control characters come back
        // unchanged once parsed.
        std::replace(expected.begin(), expected.end(), '\n', ' ');
        EXPECT_EQ(record["message"], expected);
    }
}

TEST(Logger, InvalidUtf8ThrowsAndWritesNothing) {
    LogCapture capture;
    try {
        // The serializer rejects the invalid UTF-8 with type error 316, and the error reaches the
        // caller instead of a partial record.
        Logger("m").error("bad {}", std::string("\xFF\xFE"));
        FAIL() << "expected a type error";
    } catch (const nlohmann::json::type_error& error) {
        EXPECT_EQ(error.id, 316);
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Logger, RequestIdVariant) {
    LogCapture capture;
    const Logger logger("ApiController");
    // The id is given in upper case and comes out in lower case in the record.
    const auto id = boost::uuids::string_generator()("4F1C2A3B-0000-4000-8000-00000000ABCD");
    logger.debug_with_request_id(id, "call {}", 1);
    logger.debug_with_request_id(std::nullopt, "call {}", 2);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    const auto with_id = nlohmann::json::parse(lines[0].text);
    EXPECT_EQ(with_id["request_id"], "4f1c2a3b-0000-4000-8000-00000000abcd");
    EXPECT_NE(lines[0].text.find(R"("module":"ApiController","request_id":)"), std::string::npos);
    const auto without_id = nlohmann::json::parse(lines[1].text);
    // Without an id the record keeps only its four base keys, with no request_id key at all.
    EXPECT_EQ(without_id.size(), 4U);
    EXPECT_EQ(without_id["message"], "call 2");
}

}  // namespace
}  // namespace vantaro::control_unit
