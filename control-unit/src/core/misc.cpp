#include "core/misc.hpp"

#include <cstdint>
#include <cstdlib>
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
    stream.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    return stream;
}

template std::ofstream open_file<std::ofstream>(const std::filesystem::path&);
template std::ifstream open_file<std::ifstream>(const std::filesystem::path&);

std::ofstream open_output_file(const std::filesystem::path& path) { return open_file<std::ofstream>(path); }
std::ifstream open_input_file(const std::filesystem::path& path) { return open_file<std::ifstream>(path); }

namespace {
void fsync_path(const std::filesystem::path& path, int flags) {
    const std::string shown = std::filesystem::absolute(path).string();
    const int fd = ::open(path.c_str(), flags);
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
}  // namespace

void fsync_file(const std::filesystem::path& path) { fsync_path(path, O_RDWR); }

void fsync_directory(const std::filesystem::path& path) { fsync_path(path, O_RDONLY | O_DIRECTORY); }

void create_directories_durably(const std::filesystem::path& path, const DirectorySync& sync) {
    // The missing levels, deepest first; the walk stops at the first one that exists.
    auto deepest = path.lexically_normal();
    if (!deepest.has_filename() && deepest.has_parent_path()) deepest = deepest.parent_path();  // "a/b/"
    std::vector<std::filesystem::path> missing;
    for (auto level = deepest; level.has_relative_path() && !std::filesystem::exists(level);
         level = level.parent_path()) {
        missing.push_back(level);
    }
    if (missing.empty()) return;
    std::filesystem::create_directories(path);
    const auto& top = missing.back();
    sync(top.has_parent_path() ? top.parent_path() : std::filesystem::path("."));
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) sync(*level);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temp = path;
    temp += ".temp";
    {
        auto stream = open_output_file(temp);
        stream.write(content.data(), static_cast<std::streamsize>(content.size()));
        stream.close();
    }
    fsync_file(temp);
    std::filesystem::rename(temp, path);
    fsync_directory(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

}  // namespace vantaro::control_unit
