#include "app/reboot_data.hpp"

#include <exception>
#include <utility>

#include "core/logger.hpp"
#include "core/misc.hpp"

namespace vantaro::control_unit {

namespace {
constexpr const char* kModule = "reboot_thread";
}  // namespace

void write_reboot_data(const std::filesystem::path& path) {
    // Written like the status file, so that a power cut during the write cannot leave a torn file.
    write_file_atomically(path, "0\n");
}

RebootDataWriter::RebootDataWriter(std::filesystem::path path, Clock& clock, StopLatch& latch)
    : path_(std::move(path)), worker_(kModule, clock, latch, [this](Worker& worker) { run(worker); }) {}

void RebootDataWriter::run(Worker& worker) const {
    if (!worker.pause(kDelay)) return;
    const Logger logger(kModule);
    logger.info("CU running for 5 minutes, writing to boot-data.txt 0");
    try {
        write_reboot_data(path_);
    } catch (const std::exception& error) {
        // The file only records uptime for the next boot; the service goes on without it.
        logger.error("Cannot write the reboot data to `{}`: {}", path_.string(), error.what());
    }
}

}  // namespace vantaro::control_unit
