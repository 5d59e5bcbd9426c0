#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantaro::control_unit::testing {

struct ProcessResult {
    int exit_status = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs a program (no shell) in the given directory and collects its output and exit status.
// With `input`, the program reads that text on its standard input; otherwise it inherits ours.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::optional<std::string>& input = std::nullopt);

}  // namespace vantaro::control_unit::testing
