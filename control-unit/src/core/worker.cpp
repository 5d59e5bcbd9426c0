#include "core/worker.hpp"

#include <exception>
#include <utility>

#include "core/logger.hpp"

namespace vantaro::control_unit {

Worker::Worker(std::string name, Clock& clock, StopLatch& latch, Body body)
    : name_(std::move(name)), clock_(clock), latch_(latch), body_(std::move(body)) {
    latch_link_.emplace(latch_.token(), std::function<void()>([this] { stop_.request_stop(); }));
    thread_ = std::jthread([this] { run(); });
}

Worker::~Worker() { join(); }

void Worker::join() {
    stop_.request_stop();
    if (!thread_.joinable()) return;
    // The body may drop the last owner of the object that holds this worker.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool Worker::pause(Clock::duration length) { return pause_until(clock_.now() + length); }

bool Worker::pause_until(Clock::time_point deadline) { return clock_.sleep_until(deadline, stop_.get_token()); }

void Worker::run() {
    std::string failure;
    try {
        body_(*this);
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    try {
        Logger(name_).critical("{}", failure);
    } catch (...) {
        // A message the log cannot take must not keep the service from stopping.
    }
    latch_.request(1);
}

}  // namespace vantaro::control_unit
