#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/stop_latch.hpp"

namespace vantaro::control_unit {

// Owns one thread that runs `body` once; the body loops for as long as it likes, pausing through
// `pause`. Destruction requests the stop and joins. A stop (the owner's or the service's latch) ends
// pauses at once, never a hardware sequence that has begun: that is the body's to finish.
// An exception leaving the body is logged at critical level under the worker's name and requests
// the service's stop with status 1; the process is never aborted from here.
class Worker {
public:
    using Body = std::function<void(Worker&)>;

    Worker(std::string name, Clock& clock, StopLatch& latch, Body body);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // False once the stop is requested (also when it is requested during the pause).
    bool pause(Clock::duration length);
    bool pause_until(Clock::time_point deadline);
    bool stop_requested() const { return stop_.stop_requested(); }
    std::stop_token stop_token() const { return stop_.get_token(); }
    Clock& clock() const { return clock_; }
    StopLatch& latch() const { return latch_; }

    void request_stop() { stop_.request_stop(); }
    // Requests the stop and waits for the body to end; the destructor does the same.
    void join();

private:
    // Touches no member but through `self` in the body: the body may end this object's life (see join).
    static void run(Worker& self, const std::string& name, StopLatch& latch, const Body& body);

    Clock& clock_;
    StopLatch& latch_;
    std::stop_source stop_;
    // The service's stop ends this worker's pauses too.
    std::optional<std::stop_callback<std::function<void()>>> latch_link_;
    std::jthread thread_;  // last: started once everything above exists
};

}  // namespace vantaro::control_unit
