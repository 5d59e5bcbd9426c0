#pragma once

#include <filesystem>

#include "core/clock.hpp"
#include "core/stop_latch.hpp"
#include "core/worker.hpp"

namespace vantaro::control_unit {

// Writes "0\n" to the file once; throws when it cannot be written.
void write_reboot_data(const std::filesystem::path& path);

// Five minutes after construction, marks in the reboot-data file that the unit has been running that
// long. A failed write is logged and ends nothing. A stop during the wait ends it at once, writing
// nothing; destruction waits only for a write in progress.
class RebootDataWriter {
public:
    static constexpr std::chrono::minutes kDelay{5};

    RebootDataWriter(std::filesystem::path path, Clock& clock, StopLatch& latch);
    RebootDataWriter(const RebootDataWriter&) = delete;
    RebootDataWriter& operator=(const RebootDataWriter&) = delete;

private:
    void run(Worker& worker) const;

    const std::filesystem::path path_;
    Worker worker_;  // last: started once the path is set
};

}  // namespace vantaro::control_unit
