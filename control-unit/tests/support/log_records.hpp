/*
 * Decodes captured log lines, each expected to be a JSON object with module and message fields,
 * into records, and filters them by module.
 */
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace vantaro::control_unit::testing {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string module;
    std::string message;
};

// The captured lines, decoded.
inline std::vector<LogRecord> log_records(LogCapture& capture) {
    std::vector<LogRecord> records;
    for (const auto& line : capture.lines()) {
        // A line that is not JSON, or that lacks either field, throws from parse or at() and so
        // fails the test.
        const auto record = nlohmann::json::parse(line.text);
        records.push_back({line.level, record.at("module"), record.at("message")});
    }
    return records;
}

// The messages of one module, in order.
inline std::vector<std::string> log_messages(LogCapture& capture, const std::string& module) {
    std::vector<std::string> messages;
    for (const auto& record : log_records(capture)) {
        if (record.module == module) messages.push_back(record.message);
    }
    return messages;
}

}  // namespace vantaro::control_unit::testing
