#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/process_runner.hpp"

namespace vantaro::control_unit::testing {

// Records every run and answers scripted results; unscripted programs exit with 0.
class FakeProcessRunner : public ProcessRunnerBase {
public:
    ProcessResult run(const ProcessSpec& spec) override {
        std::function<void()> hook;
        ProcessResult result;
        {
            std::lock_guard lock(mutex_);
            specs_.push_back(spec);
            const auto program = spec.argv.empty() ? std::string() : spec.argv.front();
            const auto found = results_.find(program);
            result = found == results_.end() ? exit_status(0) : found->second;
            hook = hook_;
        }
        if (hook) hook();
        return result;
    }

    // Every later run of `program` (argv[0]) answers `result`.
    void script(const std::string& program, ProcessResult result) {
        std::lock_guard lock(mutex_);
        results_[program] = std::move(result);
    }
    void script(const std::string& program, int exit_code) { script(program, exit_status(exit_code)); }
    // Runs on the calling thread during every run, before it returns (to act while a child "runs").
    void on_run(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<std::string>> argvs;
        for (const auto& spec : specs_) argvs.push_back(spec.argv);
        return argvs;
    }
    std::vector<ProcessSpec> specs() const {
        std::lock_guard lock(mutex_);
        return specs_;
    }
    void clear_calls() {
        std::lock_guard lock(mutex_);
        specs_.clear();
    }

    // A child that ended normally with `code` (the raw wait status is code << 8).
    static ProcessResult exit_status(int code) { return {.started = true, .wait_status = code << 8, .error = {}}; }
    static ProcessResult killed_by(int signal) { return {.started = true, .wait_status = signal, .error = {}}; }
    static ProcessResult timed_out() { return {.started = true, .timed_out = true, .wait_status = 9, .error = {}}; }
    static ProcessResult not_started() { return {.started = false, .error = "No such file or directory"}; }

private:
    mutable std::mutex mutex_;
    std::vector<ProcessSpec> specs_;
    std::map<std::string, ProcessResult> results_;
    std::function<void()> hook_;
};

}  // namespace vantaro::control_unit::testing
