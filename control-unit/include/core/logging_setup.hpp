#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace vantaro::control_unit {

// Installs the default logger "logger": console (info+), debug.jsonl (all) and
// error.jsonl (error+), the files rotating at max_file_size and keeping max_files.
void setup_logging(std::size_t max_file_size, int max_files, std::optional<std::filesystem::path> log_dir);

}  // namespace vantaro::control_unit
