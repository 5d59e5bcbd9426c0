#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vantaro::control_unit {

// Lets at most `limit` requests be handled at once (none when 0); the others wait their turn.
class ServingGate {
public:
    explicit ServingGate(std::size_t limit) : limit_(limit) {}

    // A turn taken with enter(), given back when it goes.
    class Turn {
    public:
        explicit Turn(ServingGate& gate) : gate_(gate) {}
        ~Turn() { gate_.leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        ServingGate& gate_;
    };

    // Waits for a turn. Also at stop: a request that has come in full is answered.
    void enter() {
        if (limit_ == 0) return;
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [this] { return serving_ < limit_; });
        ++serving_;
    }

private:
    void leave() {
        if (limit_ == 0) return;
        {
            std::lock_guard lock(mutex_);
            --serving_;
        }
        turn_.notify_one();
    }

    const std::size_t limit_;
    std::mutex mutex_;  // guards serving_
    std::condition_variable turn_;
    std::size_t serving_ = 0;
};

}  // namespace vantaro::control_unit
