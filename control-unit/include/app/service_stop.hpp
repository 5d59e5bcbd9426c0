#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "core/clock.hpp"
#include "core/stop_latch.hpp"
#include "core/worker.hpp"

namespace vantaro::control_unit {

// Blocks SIGTERM and SIGINT in the calling thread. main calls it before any other thread starts, so
// that every thread inherits the mask and the signals reach only the StopSignalThread: a signal must
// never end the process in the middle of a hardware sequence (the daemon would keep a button held).
void block_stop_signals();

// Takes SIGTERM and SIGINT (blocked beforehand) and requests the stop with `status` (0 for the service).
// Its thread sleeps until a signal comes or the stop is requested (its destruction or the latch):
// it has no periodic wake-up of its own.
class StopSignalThread {
public:
    explicit StopSignalThread(StopLatch& latch, int status = 0);
    ~StopSignalThread();
    StopSignalThread(const StopSignalThread&) = delete;
    StopSignalThread& operator=(const StopSignalThread&) = delete;

private:
    void run(Worker& worker);

    const int status_;
    int signal_fd_ = -1;  // reads the blocked SIGTERM and SIGINT
    int wake_fd_ = -1;    // an eventfd written when the stop is requested
    std::optional<Worker> worker_;  // last: started once both descriptors exist
};

// Once a stop is requested, ends the process with the requested status if the orderly stop has not
// finished within `limit`, that is, if this object has not been destroyed by then. The only place
// that ends the process without returning from main.
class StopWatchdog {
public:
    static constexpr std::chrono::seconds kDefaultLimit{30};

    explicit StopWatchdog(StopLatch& latch, Clock::duration limit = kDefaultLimit, Clock& clock = steady_clock());
    // Disarms: the orderly stop is done.
    ~StopWatchdog();
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

private:
    void run(Worker& worker);

    StopLatch& latch_;
    Clock& clock_;
    const Clock::duration limit_;
    std::stop_source disarm_;
    Worker worker_;  // last: started once everything above exists
};

}  // namespace vantaro::control_unit
