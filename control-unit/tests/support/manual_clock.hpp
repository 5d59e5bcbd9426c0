#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace vantaro::control_unit::testing {

// A clock whose time moves only when the test says so.
// AUTO: a sleep moves the time to its deadline at once, so a pass that pauses ten seconds returns at
//       once with the clock ten seconds later (for code called directly on the test's thread).
// MANUAL: a sleeper blocks until advance() passes its deadline or its stop is requested (for code on
//         worker threads; the test synchronises with wait_for_sleepers()).
class ManualClock : public Clock {
public:
    enum class Mode { AUTO, MANUAL };

    // Starts well after the epoch, as a machine that has been up a while.
    explicit ManualClock(Mode mode = Mode::MANUAL, time_point start = time_point{} + std::chrono::hours(1000))
        : mode_(mode), now_(start) {}

    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    bool sleep_until(time_point deadline, std::stop_token token) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(deadline - now_);
        if (mode_ == Mode::AUTO) {
            if (token.stop_requested()) return false;
            if (deadline > now_) now_ = deadline;
            changed_.notify_all();
            return true;
        }
        ++sleepers_;
        changed_.notify_all();
        changed_.wait(lock, token, [&] { return now_ >= deadline; });
        --sleepers_;
        changed_.notify_all();
        return !token.stop_requested();
    }

    void advance(duration length) {
        {
            std::lock_guard lock(mutex_);
            now_ += length;
        }
        changed_.notify_all();
    }

    // The length of every sleep so far (deadline minus the time of the call), in order.
    std::vector<duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    void clear_sleeps() {
        std::lock_guard lock(mutex_);
        sleeps_.clear();
    }

    std::size_t sleepers() const {
        std::lock_guard lock(mutex_);
        return sleepers_;
    }
    // Waits in real time until at least `count` threads sleep on this clock; false after `limit`.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
    }

    // Waits in real time until the `count`-th sleep has begun (counting from the start or the last
    // clear_sleeps); the sleeper is then blocked on this clock. False after `limit`.
    bool wait_for_sleep_calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sleeps_.size() >= count; });
    }

private:
    const Mode mode_;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    time_point now_;
    std::vector<duration> sleeps_;
    std::size_t sleepers_ = 0;
};

}  // namespace vantaro::control_unit::testing
