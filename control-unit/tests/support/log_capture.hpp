/*
 * Captures spdlog output in memory for tests: LogCapture installs a logger backed by a CaptureSink
 * as the process-wide default and puts the previous default back when it is destroyed. The sink
 * keeps each message's level and raw payload text, and readers get a copy taken under the sink's
 * lock.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vantaro::control_unit::testing {

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with mutex_ already held, which is why lines() locks the same mutex;
    // the payload is the message text before any pattern formatting.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<CapturedLine> lines_;
};

// Makes a capture sink the default logger for the lifetime of the object.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()), previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() { return sink_->lines(); }
    std::vector<std::string> texts() {
        std::vector<std::string> result;
        for (auto& line : sink_->lines()) result.push_back(line.text);
        return result;
    }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vantaro::control_unit::testing
