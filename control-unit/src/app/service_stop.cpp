#include "app/service_stop.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <pthread.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"

namespace vantaro::control_unit {

namespace {

// How long the signal thread waits for a signal before it looks at its stop request again.
constexpr timespec kSignalPoll{0, 100'000'000};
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

StopSignalThread::StopSignalThread(StopLatch& latch)
    : worker_("signal_thread", steady_clock(), latch, [](Worker& worker) {
          const sigset_t set = stop_signals();
          // A timed wait, so that teardown never waits for a signal that does not come.
          while (!worker.stop_requested()) {
              const int signal = sigtimedwait(&set, nullptr, &kSignalPoll);
              if (signal == SIGTERM || signal == SIGINT) {
                  Logger("main").info("Received {}, stopping", signal_name(signal));
                  worker.latch().request(0);
                  return;
              }
          }
      }) {}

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
