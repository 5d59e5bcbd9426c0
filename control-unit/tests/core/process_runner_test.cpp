/*
 * Tests ProcessRunner and describe. run takes an argv and an optional time limit and returns
 * whether the program started, whether it timed out, and its wait status; describe turns such a
 * result into one line of text. The cases cover a normal exit, an exit by signal, programs that
 * cannot be started, an empty argv and a run killed at its limit. Further tests check that the
 * child does not see a descriptor left open without O_CLOEXEC, blocked signals or an ignored
 * SIGPIPE. They also check that each output stream can be inherited, discarded or joined to
 * standard output.
 */
#include "core/process_runner.hpp"

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;

// The shell appears in these tests only as a small program to run; the runner itself uses none.
TEST(ProcessRunner, Outcomes) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::chrono::milliseconds> time_limit;
        bool started;
        bool timed_out;
        bool exited_with_0;
        std::string description;
    };
    // started is false whenever exec cannot happen, and describe then gives the error text. The
    // timed-out row counts as started, since the child ran until it was killed.
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 10s, true, false, true, "`/bin/sh -c exit 0` exited with status 0"},
        {{"/bin/sh", "-c", "exit 3"}, std::nullopt, true, false, false, "`/bin/sh -c exit 3` exited with status 3"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 10s, true, false, false,
         "`/bin/sh -c kill -TERM $$` was killed by signal 15"},
        // The path is taken as given: no search through PATH.
        {{"sh", "-c", "exit 0"}, 10s, false, false, false,
         "`sh -c exit 0` could not be started: No such file or directory"},
        {{"/nonexistent/program"}, 10s, false, false, false,
         "`/nonexistent/program` could not be started: No such file or directory"},
        {{}, 10s, false, false, false, "`` could not be started: no program given"},
        // Killed at its limit and reaped.
        {{"/bin/sleep", "30"}, 100ms, true, true, false, "`/bin/sleep 30` was killed after its time limit"},
    };
    // One runner serves every case and the extra run after the loop, so a runner can be reused
    // across runs.
    ProcessRunner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const auto result = runner.run({.argv = c.argv, .time_limit = c.time_limit});
        EXPECT_EQ(result.started, c.started);
        EXPECT_EQ(result.timed_out, c.timed_out);
        EXPECT_EQ(result.exited_with(0), c.exited_with_0);
        EXPECT_EQ(describe(c.argv, result), c.description);
        if (c.timed_out) {
            // A timeout shows up as SIGKILL in the wait status, so the child was killed and then
            // reaped, not left running.
            EXPECT_TRUE(WIFSIGNALED(result.wait_status));
            EXPECT_EQ(WTERMSIG(result.wait_status), SIGKILL);
        }
    }
    EXPECT_TRUE(runner.run({.argv = {"/bin/sh", "-c", "exit 3"}, .time_limit = std::nullopt}).exited_with(3));
}

// Whatever this process holds open, blocks or ignores (SIGPIPE), the child starts clean.
TEST(ProcessRunner, ChildStartsClean) {
    // Without O_CLOEXEC this descriptor would survive exec unless the runner closes it. The
    // assertion makes sure it is not one of the three standard streams.
    const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GT(leaked, 2);
    sigset_t blocked;
    sigset_t previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    // Blocks SIGUSR1 and SIGTERM in this thread and ignores SIGPIPE, since a child inherits both
    // the mask and ignored dispositions across exec. Both are restored after the run.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
    struct sigaction ignore {};
    struct sigaction previous_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_pipe);

    // Exit codes 10 to 13 name the failed check: the leaked descriptor is visible, stdin is not
    // /dev/null, some signal is blocked, or a signal among 1 to 31 is ignored. The mask 0x7fffffff
    // keeps only the lowest 31 bits of SigIgn.
    const std::string script = "[ -e /proc/self/fd/" + std::to_string(leaked) +
                               " ] && exit 10\n"
                               "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || exit 11\n"
                               "grep -Eq '^SigBlk:[[:space:]]*0+$' /proc/self/status || exit 12\n"
                               // glibc's spawn leaves its two internal signals (32, 33) ignored; its programs set their own.
                               "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)\n"
                               "[ $((0x$ign & 0x7fffffff)) -eq 0 ] || exit 13\n"
                               "exit 0\n";
    const auto result = ProcessRunner().run({.argv = {"/bin/sh", "-c", script}, .time_limit = 10s});

    // Restored in reverse order, and before the assertion, so a failure cannot leave later tests
    // with SIGPIPE ignored or signals blocked.
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    close(leaked);
    EXPECT_TRUE(result.exited_with(0)) << describe({"script"}, result);
}

TEST(ProcessRunner, OutputStreams) {
    struct Case {
        ProcessOutput out;
        ProcessOutput err;
        std::string seen;  // on our standard output
    };
    const Case cases[] = {
        {ProcessOutput::INHERIT, ProcessOutput::INHERIT, "out\nerr\n"},
        {ProcessOutput::DISCARD, ProcessOutput::STDOUT, "err\n"},
        {ProcessOutput::STDOUT, ProcessOutput::DISCARD, "out\n"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen);
        const auto path = dir / "stdout";
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        // Our standard error goes to the file too, so that INHERIT shows both streams in order.
        std::fflush(stdout);
        std::fflush(stderr);
        // The flushes above empty our own buffers before the redirection. These duplicates keep
        // the original streams so they can be restored after the run.
        const int saved_out = dup(STDOUT_FILENO);
        const int saved_err = dup(STDERR_FILENO);
        dup2(file, STDOUT_FILENO);
        dup2(file, STDERR_FILENO);
        // Only the child writes while the streams are redirected, so the file holds exactly what
        // reached our output. DISCARD drops a stream and STDOUT joins it to standard output.
        const auto result = ProcessRunner().run(
            {.argv = {"/bin/sh", "-c", "echo out; echo err >&2"}, .out = c.out, .err = c.err, .time_limit = 10s});
        // Puts both standard streams back before the assertions, so gtest's own output reaches the
        // terminal again.
        dup2(saved_out, STDOUT_FILENO);
        dup2(saved_err, STDERR_FILENO);
        close(saved_out);
        close(saved_err);
        close(file);
        EXPECT_TRUE(result.exited_with(0));
        EXPECT_EQ(testing::read_file(path), c.seen);
    }
}

}  // namespace
}  // namespace vantaro::control_unit
