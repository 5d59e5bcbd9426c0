#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

// Thrown by failed condition checks; global so that every layer can name it alike.
class ensure_error : public std::runtime_error {
public:
    explicit ensure_error(const std::string& message) : std::runtime_error(message) {}
};

namespace vantaro::control_unit::detail {
[[noreturn]] void ensure_failed(const char* file, int line, const char* condition);
[[noreturn]] void ensure_failed(const char* file, int line, const char* condition, const std::string& detail);
}  // namespace vantaro::control_unit::detail

// ENSURE(condition) or ENSURE(condition, format, args...): throws ensure_error
// "Condition failed at file:line: `condition`" with the formatted detail in parentheses.
#define ENSURE(condition, ...)                                                                  \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            ::vantaro::control_unit::detail::ensure_failed(                                     \
                __FILE__, __LINE__, #condition __VA_OPT__(, ::fmt::format(__VA_ARGS__)));       \
        }                                                                                       \
    } while (false)

namespace vantaro::control_unit {

// Remainder of a by b in 0..|b|-1; b == 0 fails the check "b != 0".
int positive_modulo(int a, int b);

// Opens a stream whose later failures throw std::ios_base::failure.
template <typename Stream>
Stream open_file(const std::filesystem::path& path);

std::ofstream open_output_file(const std::filesystem::path& path);
std::ifstream open_input_file(const std::filesystem::path& path);

// Forces the file's data to stable storage.
void fsync_file(const std::filesystem::path& path);
// Forces the data written through `fd` to stable storage; `path` names the file in the error.
void fsync_descriptor(int fd, const std::filesystem::path& path);
// Makes a rename or creation inside the directory durable.
void fsync_directory(const std::filesystem::path& path);

using FileSync = std::function<void(int fd, const std::filesystem::path& path)>;
using DirectorySync = std::function<void(const std::filesystem::path&)>;

// The file was replaced, but its directory could not be synced: the new content is in place, and a power
// cut may still bring the old file back.
class DirectorySyncError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// std::filesystem::create_directories on the normalised path, made durable before it returns: every level
// it creates is synced, and so is the directory that received the first new entry, so that a power cut
// cannot take a created directory, and the files later acknowledged in it, away. An existing directory
// syncs nothing. "a/b/../c" creates "a/c" and never "a/b".
void create_directories_durably(const std::filesystem::path& path, const DirectorySync& sync = fsync_directory);

// Replaces the file's content so that a crash leaves either the old or the new file: writes
// "<path>.temp", forces it to disk (sync_file), renames it over `path` and forces the directory entry
// (sync_directory). A failure before the rename removes the temporary file and leaves `path` untouched; its
// message names the step, the absolute path and the system's reason ("Unable to write `/x/s.json.temp`: No
// space left on device"). A failed directory sync after the rename is a DirectorySyncError.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           const FileSync& sync_file = fsync_descriptor,
                           const DirectorySync& sync_directory = fsync_directory);

}  // namespace vantaro::control_unit
