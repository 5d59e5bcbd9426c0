/*
 * Holds shared helpers: ENSURE failure reporting, a modulo that never goes negative, streams that
 * throw once opened, and POSIX calls that make files and directories durable.
 * write_file_atomically writes to a ".temp" sibling and syncs that descriptor. It then renames the
 * file over the target and syncs the parent directory. create_directories_durably syncs each
 * directory it creates and the one above the topmost. The sync steps come in as callbacks, so
 * callers pass fsync_descriptor and fsync_directory or their own. A directory sync that fails
 * after the rename surfaces as DirectorySyncError, which tells the caller that the new content is
 * already in place.
 */
#include "core/misc.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vantaro::control_unit {

namespace detail {
void ensure_failed(const char* file, int line, const char* condition) {
    throw ensure_error(fmt::format("Condition failed at {}:{}: `{}`", file, line, condition));
}

void ensure_failed(const char* file, int line, const char* condition, const std::string& detail) {
    throw ensure_error(fmt::format("Condition failed at {}:{}: `{}` ({})", file, line, condition, detail));
}
}  // namespace detail

// The result lies in [0, |b|). For example, a = -7 and b = 3 give -7 % 3 = -1, then (-1 + 3) % 3 =
// 2; b = -3 gives the same 2.
int positive_modulo(int a, int b) {
    ENSURE(b != 0);
    // 64-bit so that |INT_MIN| and the intermediate sum cannot overflow.
    const std::int64_t m = std::llabs(static_cast<std::int64_t>(b));
    return static_cast<int>(((static_cast<std::int64_t>(a) % m) + m) % m);
}

template <typename Stream>
Stream open_file(const std::filesystem::path& path) {
    Stream stream;
    if constexpr (std::is_same_v<Stream, std::ofstream>) {
        stream.open(path, std::ios_base::out);
    } else {
        stream.open(path, std::ios_base::in);
    }
    if (!stream.is_open()) {
        throw std::runtime_error("Unable to open `" + path.string() + "`.");
    }
    // Exceptions are enabled only after the open check, so a failed open reports the path. Any
    // later failed read or write throws std::ios_base::failure, and so does a read that runs past
    // the end and sets failbit.
    stream.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    return stream;
}

// Explicit instantiations let the template's definition stay in this file.
template std::ofstream open_file<std::ofstream>(const std::filesystem::path&);
template std::ifstream open_file<std::ifstream>(const std::filesystem::path&);

std::ofstream open_output_file(const std::filesystem::path& path) { return open_file<std::ofstream>(path); }
std::ifstream open_input_file(const std::filesystem::path& path) { return open_file<std::ifstream>(path); }

namespace {
// The path made absolute for a message; as given when the working directory cannot be read.
std::string shown(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).string();
}

// "Unable to write `/abs/file`: No space left on device", from the error number the failed call left.
std::runtime_error system_failure(std::string_view operation, const std::filesystem::path& path, int error) {
    return std::runtime_error(
        fmt::format("Unable to {} `{}`: {}", operation, shown(path), std::generic_category().message(error)));
}

void write_all(int fd, std::string_view content, const std::filesystem::path& path) {
    while (!content.empty()) {
        // write may take fewer bytes than offered, so the loop drops what was written and retries
        // the rest. A call interrupted by a signal is simply repeated.
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw system_failure("write", path, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}
}  // namespace

void fsync_file(const std::filesystem::path& path) {
    // Without an error_code, absolute throws filesystem_error if the working directory cannot be
    // read.
    const std::string shown = std::filesystem::absolute(path).string();
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        throw std::runtime_error(fmt::format("Fsync open failed for `{}`.", shown));
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        throw std::runtime_error(fmt::format("Fsync call failed for `{}`.", shown));
    }
    if (::close(fd) != 0) {
        throw std::runtime_error(fmt::format("Fsync close failed for `{}`.", shown));
    }
}

void fsync_descriptor(int fd, const std::filesystem::path& path) {
    if (::fsync(fd) != 0) throw system_failure("sync", path, errno);
}

void fsync_directory(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw system_failure("open the directory", path, errno);
    if (::fsync(fd) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        throw system_failure("sync the directory", path, error);
    }
    if (::close(fd) != 0) throw system_failure("close the directory", path, errno);
}

void create_directories_durably(const std::filesystem::path& path, const DirectorySync& sync) {
    // The missing levels, deepest first; the walk stops at the first one that exists. Created from the
    // normalised path too: "a/b/../c" must not leave an unsynced "a/b" behind.
    auto deepest = path.lexically_normal();
    // Normalised "a/b/" has an empty filename; its parent path "a/b" is the directory itself.
    if (!deepest.has_filename() && deepest.has_parent_path()) deepest = deepest.parent_path();  // "a/b/"
    std::vector<std::filesystem::path> missing;
    // For a relative "a/b" where nothing exists, missing becomes [a/b, a]; the empty path that
    // follows has no relative part, so the walk ends there. A root such as "/" ends it the same
    // way.
    for (auto level = deepest; level.has_relative_path() && !std::filesystem::exists(level);
         level = level.parent_path()) {
        missing.push_back(level);
    }
    if (missing.empty()) return;
    std::filesystem::create_directories(deepest);
    const auto& top = missing.back();
    // The parent of the topmost new directory gets the entry that names it. For "a" that parent is
    // ".".
    sync(top.has_parent_path() ? top.parent_path() : std::filesystem::path("."));
    // The syncs run top down, a and then a/b, so each new directory's entry for its child is made
    // durable.
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) sync(*level);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content, const FileSync& sync_file,
                           const DirectorySync& sync_directory) {
    std::filesystem::path temp = path;
    temp += ".temp";
    // O_TRUNC empties any temporary file left behind by an earlier failed attempt.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw system_failure("open", temp, errno);
    // Until the rename a failure removes the temporary file (a full disk gets its space back) and leaves
    // `path` as it was.
    try {
        write_all(fd, content, temp);
        sync_file(fd, temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw system_failure("close", temp, error);
    }
    // The temporary file sits in the same directory, so rename replaces `path` in one step.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error(fmt::format("Unable to rename `{}` to `{}`: {}", shown(temp), shown(path),
                                             std::generic_category().message(error)));
    }
    try {
        // Without this sync, the rename itself might not survive a crash.
        sync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    } catch (const std::exception& error) {
        // By now `path` already holds the new content; the distinct type lets callers act on that.
        throw DirectorySyncError(error.what());
    }
}

}  // namespace vantaro::control_unit
