/*
 * Prepares a loopback configuration for the service and runs it as a child process whose output
 * goes to files in its directory. The constructor forks and execs at once; api_port polls stdout
 * for the startup line, and wait_exit polls waitpid and caches the status. send_signal and the
 * destructor act only while no status has been cached, so a process once reaped is not signalled
 * or killed again.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit::testing {

namespace {
constexpr std::chrono::milliseconds kPoll{5};
}  // namespace

YAML::Node service_test_config(const std::filesystem::path& directory, const std::filesystem::path& examples) {
    YAML::Node config = YAML::LoadFile((examples / "config.yaml").string());
    config["log"]["directory"] = (directory / "logs").string();
    // The metrics port must be fixed in the file, so a free one is picked; the API uses port 0 and
    // its real port is read back by api_port().
    config["prometheus"]["port"] = free_loopback_port();
    config["global"]["status_file"] = (directory / "state.json").string();
    config["api"]["host"] = "127.0.0.1";
    config["api"]["port"] = 0;
    config["spi_sensor"]["temp_conv_table_file_path"] = (examples / "temperature_table.tsv").string();
    return config;
}

void write_config(const std::filesystem::path& path, const YAML::Node& config) {
    YAML::Emitter emitter;
    emitter << config;
    write_file(path, std::string(emitter.c_str()) + "\n");
}

ServiceProcess::ServiceProcess(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                               const Environment& environment, const std::string& program)
    : directory_(directory) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const std::string out_path = (directory / "stdout.txt").string();
    const std::string err_path = (directory / "stderr.txt").string();
    // Built before the fork: the child only calls what is safe after forking a threaded process.
    std::vector<std::string> env_text;
    // Ours first: the first of two entries of one name is the one that counts.
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
        // Standard input comes from /dev/null, so the service never reads the test's terminal; any
        // setup or exec failure exits the child with 127.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(directory.c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
}

ServiceProcess::~ServiceProcess() {
    // Only an unreaped child is killed, and it is then waited for so that no zombie stays behind.
    if (!exit_status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::optional<std::uint16_t> ServiceProcess::api_port(std::chrono::milliseconds limit) {
    static const std::regex kRunning("Api server running on port ([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch match;
        const std::string text = out();
        if (std::regex_search(text, match, kRunning)) {
            // The first match in all of stdout so far; the whole file is read again on each poll.
            return static_cast<std::uint16_t>(std::stoul(match[1].str()));
        }
        // A zero limit checks once without waiting, so a process that died before logging the line
        // ends the poll early.
        if (wait_exit(std::chrono::milliseconds(0))) return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
    return std::nullopt;
}

void ServiceProcess::send_signal(int signal) const {
    if (!exit_status_) ::kill(pid_, signal);
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_status_) {
        int status = 0;
        // WNOHANG returns at once while the child runs; the status is cached because a reaped
        // child cannot be waited for a second time.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    return exit_status_;
}

int ServiceProcess::threads() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads "Threads:" then the count, and stoi skips the whitespace after the
        // 8-character prefix. Once the process is reaped the file cannot be opened, the loop finds
        // nothing and the result is 0.
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

std::string ServiceProcess::out() const { return read_file(directory_ / "stdout.txt"); }
std::string ServiceProcess::err() const { return read_file(directory_ / "stderr.txt"); }
std::string ServiceProcess::debug_log() const { return read_file(directory_ / "logs" / "debug.jsonl"); }

}  // namespace vantaro::control_unit::testing
