/*
 * Builds the process-wide default spdlog logger from a coloured console sink and, when a log
 * directory is given, two size-rotated files. debug.jsonl takes debug and above and error.jsonl
 * takes errors and above. Both files go through RecordFormatter, so each message is written as its
 * own line. The logger passes everything from debug up, so each sink's own level does the
 * filtering. A message at info or above flushes all sinks at once.
 */
#include "core/logging_setup.hpp"

#include <memory>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include "core/misc.hpp"

namespace vantaro::control_unit {

namespace {

// A record is the whole line: a file adds only the line end, without a pattern to interpret.
class RecordFormatter final : public spdlog::formatter {
public:
    // The payload is copied as it is, with no time or level added, so the caller's message must
    // already be the complete record.
    void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& line) override {
        line.append(message.payload.data(), message.payload.data() + message.payload.size());
        line.push_back('\n');
    }
    // The formatter keeps no state, so a fresh instance is an exact copy.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(); }
};

}  // namespace

void setup_logging(std::size_t max_file_size, int max_files, std::optional<std::filesystem::path> log_dir) {
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::info);
    // %^ and %$ bound the level's colour and %v is the message alone, so the console shows no time
    // or level either.
    console->set_pattern("%^%v%$");

    auto logger = std::make_shared<spdlog::logger>("logger", spdlog::sinks_init_list{console});

    if (log_dir) {
        // The files go where the directories were created and synced: "a/b/../c" is "a/c" for both.
        const auto directory = log_dir->lexically_normal();
        create_directories_durably(directory);
        auto debug_file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (directory / "debug.jsonl").string(), max_file_size, static_cast<std::size_t>(max_files), false);
        debug_file->set_level(spdlog::level::debug);
        debug_file->set_formatter(std::make_unique<RecordFormatter>());
        logger->sinks().push_back(debug_file);

        auto error_file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (directory / "error.jsonl").string(), max_file_size, static_cast<std::size_t>(max_files), false);
        error_file->set_level(spdlog::level::err);
        error_file->set_formatter(std::make_unique<RecordFormatter>());
        logger->sinks().push_back(error_file);
    }

    // Without debug here, debug messages would never reach the debug file, since the logger
    // filters before any sink does.
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace vantaro::control_unit
