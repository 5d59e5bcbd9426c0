#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace vantaro::control_unit::testing {

// The example configuration (of the checkout, or the one in `examples`) made to run in `directory` on
// loopback: the API on an ephemeral port, the metrics on a free one, logs and status file in the
// directory, the temperature table found.
YAML::Node service_test_config(const std::filesystem::path& directory,
                               const std::filesystem::path& examples = CONTROL_UNIT_SOURCE_DIR "/config");
void write_config(const std::filesystem::path& path, const YAML::Node& config);

// The built service (or `program`) as a child process in `directory`, its output going to files there,
// with `environment` added to the test's own (e.g. PIGPIO_ADDR and PIGPIO_PORT of a fake daemon).
// Killed and reaped on destruction when it is still running.
class ServiceProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    ServiceProcess(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                   const Environment& environment = {}, const std::string& program = CONTROL_UNIT_BINARY);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The port of "Api server running on port {}"; none when the process ends first or `limit` passes.
    std::optional<std::uint16_t> api_port(std::chrono::milliseconds limit = std::chrono::seconds(60));
    void send_signal(int signal) const;
    // The exit status (-1 when killed by a signal); none while it runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    pid_t pid() const { return pid_; }
    // The number of threads the process runs now; 0 once it has ended.
    int threads() const;

    std::string out() const;
    std::string err() const;
    // debug.jsonl of the log directory "logs" (every level).
    std::string debug_log() const;

private:
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

}  // namespace vantaro::control_unit::testing
