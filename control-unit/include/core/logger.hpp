#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

namespace vantaro::control_unit {

// 0 debug, 1 info, 2 warning, 3 error, 4 critical; anything else is dropped.
using LogLevel = int;

std::string format_time(std::chrono::system_clock::time_point time);

// Writes one JSON object per line to spdlog's default logger, which is looked up on
// every line, so logging must be set up before any other thread logs.
class Logger {
public:
    explicit Logger(std::string module);
    virtual ~Logger() = default;

    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(0, format_text(format), std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(1, format_text(format), std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) const {
        log(2, format_text(format), std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(3, format_text(format), std::forward<Args>(args)...);
    }
    template <typename... Args>
    void critical(fmt::format_string<Args...> format, Args&&... args) const {
        log(4, format_text(format), std::forward<Args>(args)...);
    }

    template <typename... Args>
    void log(LogLevel level, std::string format, Args&&... args) const {
        emit(level, fmt::vformat(format, fmt::make_format_args(args...)), nullptr);
    }

    template <typename... Args>
    void log_with_request_id(LogLevel level, const std::optional<boost::uuids::uuid>& request_id,
                             std::string format, Args&&... args) const {
        std::string message = fmt::vformat(format, fmt::make_format_args(args...));
        if (request_id) {
            const std::string id = uuid_text(*request_id);
            emit(level, std::move(message), &id);
        } else {
            emit(level, std::move(message), nullptr);
        }
    }

    template <typename... Args>
    void debug_with_request_id(const std::optional<boost::uuids::uuid>& request_id,
                               fmt::format_string<Args...> format, Args&&... args) const {
        log_with_request_id(0, request_id, format_text(format),
                            std::forward<Args>(args)...);
    }

    // Writes the record {asctime, level, message, module[, request_id]}, keys sorted, line breaks in
    // the message replaced by blanks. The JSON work stays out of this header, which nearly every file includes.
    void emit(LogLevel level, std::string message, const std::string* request_id) const;

    const std::string& module() const { return module_; }

private:
    static std::string format_text(fmt::string_view format) { return {format.data(), format.size()}; }
    static std::string uuid_text(const boost::uuids::uuid& id);

    std::string module_;
};

}  // namespace vantaro::control_unit
