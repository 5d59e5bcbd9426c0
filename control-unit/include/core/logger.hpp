#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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
    void log(LogLevel level, fmt::string_view format, Args&&... args) const {
        fmt::memory_buffer message;
        fmt::vformat_to(fmt::appender(message), format, fmt::make_format_args(args...));
        emit(level, {message.data(), message.size()}, std::nullopt);
    }

    template <typename... Args>
    void log_with_request_id(LogLevel level, const std::optional<boost::uuids::uuid>& request_id,
                             fmt::string_view format, Args&&... args) const {
        fmt::memory_buffer message;
        fmt::vformat_to(fmt::appender(message), format, fmt::make_format_args(args...));
        if (request_id) {
            const auto id = uuid_text(*request_id);
            emit(level, {message.data(), message.size()}, std::string_view(id.data(), id.size()));
        } else {
            emit(level, {message.data(), message.size()}, std::nullopt);
        }
    }

    template <typename... Args>
    void debug_with_request_id(const std::optional<boost::uuids::uuid>& request_id,
                               fmt::format_string<Args...> format, Args&&... args) const {
        log_with_request_id(0, request_id, format_text(format),
                            std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error_with_request_id(const std::optional<boost::uuids::uuid>& request_id,
                               fmt::format_string<Args...> format, Args&&... args) const {
        log_with_request_id(3, request_id, format_text(format), std::forward<Args>(args)...);
    }

    // Writes the record {asctime, level, message, module[, request_id]}, keys sorted, line breaks in
    // the message replaced by blanks. The JSON work stays out of this header, which nearly every file includes.
    void emit(LogLevel level, std::string_view message, std::optional<std::string_view> request_id) const;

    const std::string& module() const { return module_; }

private:
    // A checked format string as the plain text that vformat() takes.
    static fmt::string_view format_text(fmt::string_view format) { return format; }
    static std::array<char, 36> uuid_text(const boost::uuids::uuid& id);

    std::string module_;
};

}  // namespace vantaro::control_unit
