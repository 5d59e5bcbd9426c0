#include "core/process_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

extern char** environ;

namespace vantaro::control_unit {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Owns the spawn attribute objects, which have to be destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Returns 0 or an errno value.
int prepare(SpawnSetup& setup, const ProcessSpec& spec) {
    int error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const auto redirect = [&](ProcessOutput output, int fd) {
        switch (output) {
        case ProcessOutput::INHERIT:
            return 0;
        case ProcessOutput::DISCARD:
            return posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
        case ProcessOutput::STDOUT:
            return fd == STDOUT_FILENO ? 0 : posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, fd);
        }
        return EINVAL;
    };
    // Error output first: it may be a copy of our standard output, which the child's may then replace.
    if (error == 0) error = redirect(spec.err, STDERR_FILENO);
    if (error == 0) error = redirect(spec.out, STDOUT_FILENO);
    // Descriptors opened without O_CLOEXEC anywhere in the service (sockets, the I2C bus) stay ours.
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    // Our threads block signals (SIGPIPE in connection threads, later SIGTERM and SIGINT for the signal
    // thread) and an ignored signal stays ignored across exec: give the child the defaults.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (error == 0) {
        error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return error;
}

// Waits for the child without a limit and stores its status (or why it could not be had).
void reap(pid_t pid, ProcessResult& result) {
    while (waitpid(pid, &result.wait_status, 0) < 0) {
        if (errno != EINTR) {
            result.wait_status = -1;
            result.error = std::strerror(errno);
            return;
        }
    }
}

// True once the child has ended and its status is stored.
bool try_reap(pid_t pid, ProcessResult& result) {
    pid_t ended = 0;
    do {
        ended = waitpid(pid, &result.wait_status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended < 0) {
        result.wait_status = -1;
        result.error = std::strerror(errno);
    }
    return ended != 0;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits until the child has ended or the deadline has passed. A pidfd wakes us when the child ends;
// where the kernel has none, poll the child's state every few milliseconds. True once reaped.
bool reap_until(pid_t pid, steady_clock::time_point deadline, ProcessResult& result) {
    const int pidfd = open_pidfd(pid);
    bool reaped = false;
    for (;;) {
        reaped = try_reap(pid, result);
        const auto now = steady_clock::now();
        if (reaped || now >= deadline) break;
        const auto left = std::chrono::ceil<milliseconds>(deadline - now);
        if (pidfd >= 0) {
            pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
            poll(&ended, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 60'000)));
        } else {
            std::this_thread::sleep_for(std::min<milliseconds>(left, milliseconds(10)));
        }
    }
    if (pidfd >= 0) close(pidfd);
    return reaped;
}

std::string command_text(const std::vector<std::string>& argv) { return fmt::format("{}", fmt::join(argv, " ")); }

}  // namespace

bool ProcessResult::exited_with(int code) const {
    return started && !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

ProcessResult ProcessRunner::run(const ProcessSpec& spec) {
    ProcessResult result;
    if (spec.argv.empty()) {
        result.error = "no program given";
        return result;
    }
    std::vector<char*> argv;
    for (const auto& argument : spec.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    int error = prepare(setup, spec);
    pid_t pid = -1;
    // The path is run as given: no search through PATH, no shell.
    if (error == 0) error = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0) {
        result.error = std::strerror(error);
        return result;
    }
    result.started = true;

    if (!spec.time_limit) {
        reap(pid, result);
    } else if (!reap_until(pid, steady_clock::now() + *spec.time_limit, result)) {
        // Not yet reaped, so the pid is still ours to signal.
        kill(pid, SIGKILL);
        result.timed_out = true;
        reap(pid, result);
    }
    return result;
}

std::string describe(const std::vector<std::string>& argv, const ProcessResult& result) {
    const auto command = command_text(argv);
    if (!result.started) return fmt::format("`{}` could not be started: {}", command, result.error);
    if (!result.error.empty()) return fmt::format("`{}` could not be waited for: {}", command, result.error);
    if (result.timed_out) return fmt::format("`{}` was killed after its time limit", command);
    if (WIFEXITED(result.wait_status)) {
        return fmt::format("`{}` exited with status {}", command, WEXITSTATUS(result.wait_status));
    }
    if (WIFSIGNALED(result.wait_status)) {
        return fmt::format("`{}` was killed by signal {}", command, WTERMSIG(result.wait_status));
    }
    return fmt::format("`{}` ended with wait status {}", command, result.wait_status);
}

}  // namespace vantaro::control_unit
