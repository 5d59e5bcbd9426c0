#include "app/entry.hpp"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/program_options.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "app/hw_defaults.hpp"
#include "app/service.hpp"
#include "app/service_stop.hpp"
#include "build_info.hpp"
#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/logging_setup.hpp"
#include "core/process_runner.hpp"
#include "core/setting.hpp"
#include "core/stop_latch.hpp"
#include "hardware/hardware_factory.hpp"

namespace vantaro::control_unit {

namespace po = boost::program_options;

namespace {
// The exit status of main's -1, the mode's own failure.
constexpr int kHwDefaultsStoppedStatus = 255;
constexpr std::chrono::seconds kHwDefaultsStopLimit{2};

// A YAML error of the configuration as an operator reads it: the file, the key's path, the library's words.
std::runtime_error config_file_error(const std::string& file, const YAML::Node& config, const YAML::Exception& error) {
    if (dynamic_cast<const ConfigError*>(&error) == nullptr) {
        // Raised by a read outside setting(): the value's position in the document names its key.
        if (const auto path = key_path_at(config, error.mark); !path.empty()) {
            return std::runtime_error(fmt::format("{}: {}", file, config_error(path, error, config).what()));
        }
    }
    return std::runtime_error(fmt::format("{}: {}", file, error.what()));
}

int run_configured(const po::variables_map& variables, const YAML::Node& config) {
    const auto log_directory = setting<std::string>(config, "log", "directory");
    const auto file_size = setting<std::uint64_t>(config, "log", "file_size");
    const auto number_of_files = setting<std::uint64_t>(config, "log", "number_of_files");
    if (number_of_files > static_cast<std::uint64_t>(INT_MAX)) {
        throw ConfigError("log.number_of_files",
                          fmt::format("{} exceeds the largest count of {}", number_of_files, INT_MAX));
    }
    setup_logging(static_cast<std::size_t>(file_size), static_cast<int>(number_of_files),
                  std::filesystem::path(log_directory));

    const Logger logger("main");

    const bool dry_run = variables.count("dry-run") != 0;
    if (dry_run) {
        logger.info("Running in DRY-RUN mode - all hardware operations will be mocked");
    }

    const bool hw_defaults = variables.count("set-hw-defaults") != 0;
    // Owned here for the whole run: every device and worker made below refers to them.
    StopLatch latch;
    // Both before the daemon is first spoken to, so that a daemon that never answers cannot make the
    // process deaf to SIGTERM and SIGINT. The watchdog comes first, so that it is destroyed last: once
    // a stop is requested it bounds the whole teardown. The hardware-defaults mode holds no sequence
    // that a quick end could cut, so its stop is bounded tightly and ends with the mode's failure status.
    const StopWatchdog watchdog(latch, hw_defaults ? kHwDefaultsStopLimit : StopWatchdog::kDefaultLimit);
    const StopSignalThread stop_signals(latch, hw_defaults ? kHwDefaultsStoppedStatus : 0);
    ProcessRunner runner;
    HardwareFactory factory(dry_run, steady_clock(), latch, runner);
    const auto gpio = factory.make_gpio();

    if (hw_defaults) {
        return run_hw_defaults(config, dry_run, logger, gpio, system_i2c_access(), steady_clock(), latch.token());
    }
    const int status = run_service(config, factory, gpio, steady_clock(), latch);
    logger.info("Stopped with status {}", status);
    spdlog::default_logger()->flush();
    return status;
}

}  // namespace

int run_entry(int argc, const char* const* argv) {
    po::options_description options("Allowed options");
    options.add_options()
        ("help", "Produce help message.")
        ("version", "Show program version.")
        ("config", po::value<std::string>()->default_value("config.yaml"), "Config file.")
        ("set-hw-defaults", "Set default values to HW")
        ("dry-run", "Run in dry-run mode (mock all hardware operations)");

    // Without an empty positional table the parser would drop a stray argument silently.
    const po::positional_options_description no_positional_arguments;
    po::variables_map variables;
    po::store(po::command_line_parser(argc, argv).options(options).positional(no_positional_arguments).run(),
              variables);
    po::notify(variables);

    if (variables.count("help") != 0) {
        std::cout << options << "\n";
        return 0;
    }
    if (variables.count("version") != 0) {
        std::cout << "control unit version " << build_info::revision << std::endl;
        return 0;
    }

    const std::string config_text = variables["config"].as<std::string>();
    if (!std::filesystem::exists(std::filesystem::path(config_text))) {
        throw std::runtime_error(fmt::format("Config file `{}` does not exist.", config_text));
    }
    YAML::Node config;
    try {
        config = YAML::LoadFile(config_text);
        return run_configured(variables, config);
    } catch (const YAML::Exception& error) {
        throw config_file_error(config_text, config, error);
    }
}

}  // namespace vantaro::control_unit
