/*
 * Provides a one-shot stop signal that carries an exit status. The first request stores the
 * status, wakes every waiter and triggers the stop source; any later request returns false and
 * changes nothing. The mutex guards status_.
 */
#include "core/stop_latch.hpp"

namespace vantaro::control_unit {

bool StopLatch::request(int status) {
    {
        std::lock_guard lock(mutex_);
        if (status_) return false;
        status_ = status;
    }
    // Waiters are notified after the lock is released.
    changed_.notify_all();
    source_.request_stop();
    return true;
}

bool StopLatch::requested() const {
    std::lock_guard lock(mutex_);
    return status_.has_value();
}

std::optional<int> StopLatch::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

int StopLatch::wait() const {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a request made before the wait began.
    changed_.wait(lock, [this] { return status_.has_value(); });
    return *status_;
}

std::optional<int> StopLatch::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return status_.has_value(); });
    // Returns nullopt when the limit passes with no request.
    return status_;
}

}  // namespace vantaro::control_unit
