#include "core/logger.hpp"

#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <boost/uuid/uuid_io.hpp>

namespace vantaro::control_unit {

std::string format_time(std::chrono::system_clock::time_point time) {
    const auto nanos = std::chrono::round<std::chrono::nanoseconds>(time);
    const auto day = std::chrono::floor<date::days>(nanos);
    const date::year_month_day date(day);
    const int year = static_cast<int>(date.year());
    // The general formatter builds a stream per call; a record per request makes that count.
    if (year < 0 || year > 9999) return date::format("%FT%T%Ez", nanos);
    const date::hh_mm_ss<std::chrono::nanoseconds> clock(nanos - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}+00:00", year, static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count(), clock.subseconds().count());
}

Logger::Logger(std::string module) : module_(std::move(module)) {}

std::string Logger::uuid_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

void Logger::emit(LogLevel level, std::string message, const std::string* request_id) const {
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
    nlohmann::json record;
    if (request_id != nullptr) record["request_id"] = *request_id;
    record["asctime"] = format_time(now);
    record["module"] = module_;
    std::replace(message.begin(), message.end(), '\n', ' ');
    record["message"] = std::move(message);
    record["level"] = text;
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    spdlog::default_logger_raw()->log(spd_level, spdlog::string_view_t(line));
}

}  // namespace vantaro::control_unit
