#include "app/service_stop.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/logger.hpp"

namespace vantaro::control_unit {

namespace {

// The watchdog waits for the stop request in slices that no real uptime reaches the end of.
constexpr std::chrono::hours kWatchdogIdle{24};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

const char* signal_name(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_signals();
    const int result = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (result != 0) throw std::system_error(result, std::generic_category(), "Cannot block SIGTERM and SIGINT");
}

StopSignalThread::StopSignalThread(StopLatch& latch, int status) : status_(status) {
    const sigset_t set = stop_signals();
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot read SIGTERM and SIGINT");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        const int error = errno;
        ::close(signal_fd_);
        throw std::system_error(error, std::generic_category(), "Cannot create the signal thread's wake-up");
    }
    worker_.emplace("signal_thread", steady_clock(), latch, [this](Worker& worker) { run(worker); });
}

StopSignalThread::~StopSignalThread() {
    worker_.reset();
    ::close(wake_fd_);
    ::close(signal_fd_);
}

void StopSignalThread::run(Worker& worker) {
    // Runs at once when the stop was requested before; the descriptors outlive the worker.
    const std::stop_callback wake(worker.stop_token(), [fd = wake_fd_] {
        const std::uint64_t one = 1;
        // Cannot fail but by overflowing the counter, which one write per stop never does.
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    });
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Waiting for SIGTERM and SIGINT failed");
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            const int signal = static_cast<int>(info.ssi_signo);
            Logger("main").info("Received {}, stopping", signal_name(signal));
            worker.latch().request(status_);
            return;
        }
    }
}

StopWatchdog::StopWatchdog(StopLatch& latch, Clock::duration limit, Clock& clock)
    : latch_(latch), clock_(clock), limit_(limit), worker_("watchdog", clock, latch, [this](Worker& w) { run(w); }) {}

StopWatchdog::~StopWatchdog() { disarm_.request_stop(); }

void StopWatchdog::run(Worker& worker) {
    // The worker's pause ends with the service's stop, which is what this waits for.
    while (!latch_.requested()) {
        if (!worker.pause(kWatchdogIdle) && !latch_.requested()) return;
    }
    if (!clock_.sleep_for(limit_, disarm_.get_token())) return;
    const int status = latch_.status().value_or(1);
    Logger("main").critical("The orderly stop took longer than {} s; ending the process with status {}",
                            std::chrono::duration_cast<std::chrono::seconds>(limit_).count(), status);
    spdlog::default_logger()->flush();
    // Whatever hangs the stop would hang exit's handlers as well.
    std::_Exit(status);
}

}  // namespace vantaro::control_unit
