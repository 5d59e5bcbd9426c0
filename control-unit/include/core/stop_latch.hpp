#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace vantaro::control_unit {

// The one way the service ends: workers, the dry-run power-off and the signal thread request a stop
// with an exit status; the first status wins. The main thread waits on it, tears down in order
// and returns the status from main.
class StopLatch {
public:
    StopLatch() = default;
    StopLatch(const StopLatch&) = delete;
    StopLatch& operator=(const StopLatch&) = delete;

    // True when this call set the status; later requests keep the first one.
    bool request(int status);
    bool requested() const;
    std::optional<int> status() const;

    // Blocks until a stop is requested; returns its status.
    int wait() const;
    // The status, or none when no stop was requested within `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit) const;

    // A token that is stopped once the latch is requested (for waits that should end with the service).
    std::stop_token token() const { return source_.get_token(); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<int> status_;
    std::stop_source source_;
};

// Thrown by a device action or a request that has not begun when the service's stop comes: it does
// not begin. The API answers it with 503; the supervision ends its pass quietly.
class ServiceStopping : public std::runtime_error {
public:
    ServiceStopping() : std::runtime_error("Service is stopping") {}
};

}  // namespace vantaro::control_unit
