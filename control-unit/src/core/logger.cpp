#include "core/logger.hpp"

#include <algorithm>
#include <array>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <boost/uuid/uuid_io.hpp>

namespace vantaro::control_unit {

namespace {

using TimeText = std::array<char, 35>;

// The general formatter builds a stream per call, more than the record around it costs: written
// digit by digit instead, for the years it can take (false for others).
bool put_time(std::chrono::system_clock::time_point time, TimeText& text) {
    const auto nanos = std::chrono::round<std::chrono::nanoseconds>(time);
    const auto day = std::chrono::floor<date::days>(nanos);
    const date::year_month_day date(day);
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) return false;
    const date::hh_mm_ss<std::chrono::nanoseconds> clock(nanos - day);
    constexpr std::string_view kPattern = "0000-00-00T00:00:00.000000000+00:00";
    std::copy(kPattern.begin(), kPattern.end(), text.begin());
    // The field of `width` digits that ends before `end`.
    const auto put = [&text](std::size_t end, std::size_t width, long long value) {
        for (std::size_t at = end; at > end - width; value /= 10) text[--at] = static_cast<char>('0' + value % 10);
    };
    put(4, 4, year);
    put(7, 2, static_cast<unsigned>(date.month()));
    put(10, 2, static_cast<unsigned>(date.day()));
    put(13, 2, clock.hours().count());
    put(16, 2, clock.minutes().count());
    put(19, 2, clock.seconds().count());
    put(29, 9, clock.subseconds().count());
    return true;
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point time) {
    TimeText text;
    if (put_time(time, text)) return std::string(text.data(), text.size());
    return date::format("%FT%T%Ez", std::chrono::round<std::chrono::nanoseconds>(time));
}

namespace {

// Text that a JSON string holds as it is: printable ASCII without quote or backslash.
bool is_plain(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

}  // namespace

Logger::Logger(std::string module) : module_(std::move(module)) {}

std::array<char, 36> Logger::uuid_text(const boost::uuids::uuid& id) {
    std::array<char, 36> text{};
    boost::uuids::to_chars(id, text.data(), text.data() + text.size());
    return text;
}

void Logger::emit(LogLevel level, std::string_view message, std::optional<std::string_view> request_id) const {
    const auto now = std::chrono::system_clock::now();
    spdlog::level::level_enum spd_level;
    const char* text;
    switch (level) {
        case 0: spd_level = spdlog::level::debug; text = "debug"; break;
        case 1: spd_level = spdlog::level::info; text = "info"; break;
        case 2: spd_level = spdlog::level::warn; text = "warning"; break;
        case 3: spd_level = spdlog::level::err; text = "error"; break;
        case 4: spd_level = spdlog::level::critical; text = "critical"; break;
        default: return;
    }
    const auto newline_or_plain = [](char c) { return c == '\n' || is_plain(std::string_view(&c, 1)); };
    if (std::all_of(message.begin(), message.end(), newline_or_plain) && is_plain(module_) &&
        (!request_id || is_plain(*request_id))) {
        // The serializer's own output for such text (keys in its order), without building a
        // document first: there is a record per request.
        fmt::memory_buffer line;
        const auto append = [&line](std::string_view part) { line.append(part.data(), part.data() + part.size()); };
        append(R"({"asctime":")");
        TimeText stamp;
        if (put_time(now, stamp)) {
            append(std::string_view(stamp.data(), stamp.size()));
        } else {
            append(format_time(now));
        }
        append(R"(","level":")");
        append(text);
        append(R"(","message":")");
        for (const char c : message) line.push_back(c == '\n' ? ' ' : c);
        append(R"(","module":")");
        append(module_);
        append("\"");
        if (request_id) {
            append(R"(,"request_id":")");
            append(*request_id);
            append("\"");
        }
        append("}");
        // The record's own time, so that spdlog need not read the clock again.
        spdlog::default_logger_raw()->log(now, spdlog::source_loc{}, spd_level,
                                          spdlog::string_view_t(line.data(), line.size()));
        return;
    }
    std::string plain_message(message);
    std::replace(plain_message.begin(), plain_message.end(), '\n', ' ');
    nlohmann::json record;
    if (request_id) record["request_id"] = std::string(*request_id);
    record["asctime"] = format_time(now);
    record["module"] = module_;
    record["message"] = std::move(plain_message);
    record["level"] = text;
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    spdlog::default_logger_raw()->log(now, spdlog::source_loc{}, spd_level, spdlog::string_view_t(line));
}

}  // namespace vantaro::control_unit
