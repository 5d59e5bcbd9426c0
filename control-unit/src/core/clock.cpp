/*
 * Provides the process-wide steady clock, whose sleeps can end early when a stop token is
 * triggered.
 */
#include "core/clock.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantaro::control_unit {

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

// Returns false only when the stop ended the wait; a token that can never be stopped gets a plain
// sleep, which always returns true.
bool SteadyClock::sleep_until(time_point deadline, std::stop_token token) {
    if (!token.stop_possible()) {
        std::this_thread::sleep_until(deadline);
        return true;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing notifies: only the deadline or the stop ends the wait.
    wake.wait_until(lock, token, deadline, [] { return false; });
    return !token.stop_requested();
}

Clock& steady_clock() {
    // A function-local static, built once on first use, so every caller shares the same clock.
    static SteadyClock clock;
    return clock;
}

}  // namespace vantaro::control_unit
