#pragma once

#include <chrono>
#include <future>
#include <stop_token>

#include "support/manual_clock.hpp"

namespace vantaro::control_unit::testing {

// Requests the stop and tells whether that alone ended `task`, which waits on `clock`: the clock does not
// move meanwhile. A task that the stop leaves waiting is then released by moving the clock, so that the
// test fails instead of hanging; either way the task has ended on return.
template <typename T>
bool only_the_stop_ends_wait(std::stop_source& stop, std::future<T>& task, ManualClock& clock) {
    using namespace std::chrono_literals;
    stop.request_stop();
    const bool ended = task.wait_for(10s) == std::future_status::ready;
    while (task.wait_for(10ms) != std::future_status::ready) clock.advance(1h);
    return ended;
}

}  // namespace vantaro::control_unit::testing
