#include "core/logger.hpp"

#include <date/date.h>
#include <spdlog/spdlog.h>

#include <boost/uuid/uuid_io.hpp>

namespace vantaro::control_unit {

std::string format_time(std::chrono::system_clock::time_point time) {
    const auto nanos = std::chrono::round<std::chrono::nanoseconds>(time);
    return date::format("%FT%T%Ez", nanos);
}

void to_json(nlohmann::json& json, const std::chrono::system_clock::time_point& time) {
    json = format_time(time);
}

Logger::Logger(std::string module) : module_(std::move(module)) {}

std::string Logger::uuid_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

void Logger::write(nlohmann::json& record, LogLevel level) const {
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
    record["level"] = text;
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    spdlog::default_logger_raw()->log(spd_level, spdlog::string_view_t(line));
}

}  // namespace vantaro::control_unit
