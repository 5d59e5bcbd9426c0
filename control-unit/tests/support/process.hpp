#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantaro::control_unit::testing {

struct ProcessResult {
    int exit_status = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs a program (no shell) in the given directory and collects its output and exit status.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace vantaro::control_unit::testing
