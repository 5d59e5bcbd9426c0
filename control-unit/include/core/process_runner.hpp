#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vantaro::control_unit {

// Where a child's output stream goes.
enum class ProcessOutput {
    INHERIT,  // the service's own stream
    DISCARD,  // /dev/null
    STDOUT,   // the service's standard output
};

struct ProcessSpec {
    std::vector<std::string> argv;  // argv[0] is the program's absolute path; no shell is involved
    ProcessOutput out = ProcessOutput::INHERIT;
    ProcessOutput err = ProcessOutput::INHERIT;
    // A child still running then is killed (SIGKILL) and reaped; none waits for as long as it takes.
    std::optional<std::chrono::milliseconds> time_limit;
};

struct ProcessResult {
    bool started = false;    // false: the program could not be run at all
    bool timed_out = false;  // killed after the time limit
    int wait_status = 0;     // the raw status from waitpid, when started
    std::string error;       // why it could not be started

    // Ended normally with this exit code.
    bool exited_with(int code) const;
};

// Runs programs without a shell: standard input from /dev/null, the child's signal mask and SIGPIPE
// disposition back to their defaults, no descriptors inherited but 0 to 2.
class ProcessRunnerBase {
public:
    virtual ~ProcessRunnerBase() = default;
    // Blocks until the child has ended (or was killed at its time limit) and been reaped.
    virtual ProcessResult run(const ProcessSpec& spec) = 0;
};

class ProcessRunner : public ProcessRunnerBase {
public:
    ProcessResult run(const ProcessSpec& spec) override;
};

// "`ping -c 1 server` exited with status 1", "... was killed by signal 9", "... could not be started: ...",
// "... was killed after its time limit"; for logs and exceptions alike.
std::string describe(const std::vector<std::string>& argv, const ProcessResult& result);

}  // namespace vantaro::control_unit
