#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vantaro::control_unit::testing {

// Waits in real time until `condition` holds, for what another thread finishes without a signal
// the test could wait on (a file written, a line logged). False after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vantaro::control_unit::testing
