#include "core/worker.hpp"

#include <exception>
#include <utility>

#include "core/logger.hpp"

namespace vantaro::control_unit {

Worker::Worker(std::string name, Clock& clock, StopLatch& latch, Body body)
    : clock_(clock), latch_(latch) {
    latch_link_.emplace(latch_.token(), std::function<void()>([this] { stop_.request_stop(); }));
    // The thread owns the name and the body, so that both outlive a detached run.
    thread_ = std::jthread([this, name = std::move(name), body = std::move(body), &latch] {
        run(*this, name, latch, body);
    });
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

void Worker::run(Worker& self, const std::string& name, StopLatch& latch, const Body& body) {
    std::string failure;
    try {
        body(self);
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    try {
        Logger(name).critical("{}", failure);
    } catch (...) {
        // A message the log cannot take must not keep the service from stopping.
    }
    latch.request(1);
}

}  // namespace vantaro::control_unit
