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

// Waits until `count` has reached `at_least` and then stayed put for a while: work that other threads
// do in a burst (replies started, scrapes rendered) has come to rest. False after `limit`.
inline bool settled(const std::function<int()>& count, int at_least,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int seen = -1;
    return eventually(
        [&] {
            const int now = count();
            if (now >= at_least && now == seen) return true;
            seen = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return false;
        },
        limit);
}

}  // namespace vantaro::control_unit::testing
