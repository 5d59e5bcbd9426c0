#include "app/service.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "api/api_controller.hpp"
#include "api/api_document.hpp"
#include "http/connection_handler.hpp"
#include "http/connection_provider.hpp"
#include "api/content_mappers.hpp"
#include "http/http_router.hpp"
#include "http/http_server.hpp"
#include "api/swagger.hpp"
#include "app/reboot_data.hpp"
#include "core/logger.hpp"
#include "core/setting.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "power/heartbeat_listener.hpp"
#include "power/power_manager.hpp"
#include "telemetry/exporter.hpp"
#include "telemetry/metrics_endpoint.hpp"
#include "telemetry/prometheus.hpp"

namespace vantaro::control_unit {

const std::filesystem::path kRebootDataPath = "/var/lib/vantaro-control-unit/reboot-data.txt";

namespace {

// Descriptors the service keeps for what it opens besides connections: three standard streams, two
// log files, the status file's temporary file and directory, the I2C bus, the daemon's sockets,
// ping's pipes, two listeners with their polls and wake-ups, the signal thread's descriptors.
constexpr std::size_t kOwnFiles = 64;

// Raises the soft open-file limit to the hard one, as each connection takes a descriptor; returns
// the soft limit in force.
rlim_t raise_open_file_limit(const Logger& logger) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logger.warning("Cannot read the open-file limit: {}", std::strerror(errno));
        return 0;
    }
    if (limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
    const rlim_t previous = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logger.warning("Cannot raise the open-file limit from {} to {}: {}", previous, limit.rlim_max,
                       std::strerror(errno));
        return previous;
    }
    return limit.rlim_max;
}

// The API's connection options, its cap fitted to the descriptors there are.
ConnectionOptions api_connection_options(rlim_t open_files, const Logger& logger) {
    ConnectionOptions options;
    const std::size_t wanted = options.max_connections;
    // An unknown limit (0) or RLIM_INFINITY leaves the cap alone.
    if (open_files == 0 || open_files >= std::numeric_limits<std::size_t>::max()) return options;
    options.max_connections = fit_api_connections(static_cast<std::size_t>(open_files), wanted);
    if (options.max_connections < wanted) {
        logger.warning("The open-file limit of {} leaves room for {} API connections instead of {}", open_files,
                       options.max_connections, wanted);
    }
    return options;
}

unsigned long read_metrics_port(const YAML::Node& config) {
    const auto port = setting<std::int64_t>(config, "prometheus", "port");
    // Refused here, so that a negative port is not reported as a wrapped unsigned one.
    if (port < 0) throw ConfigError("prometheus.port", fmt::format("Metrics port {} is outside 1..65535", port));
    check_setting("prometheus.port", [&] { metrics_port(static_cast<unsigned long>(port)); });
    return static_cast<unsigned long>(port);
}

}  // namespace

std::size_t fit_api_connections(std::size_t open_files, std::size_t wanted) {
    const std::size_t kept = kOwnFiles + MetricsEndpoint::descriptors() + ConnectionHandler::kRefusalDescriptors;
    return std::clamp<std::size_t>(open_files > kept ? open_files - kept : 0, 1, wanted);
}

int run_service(const YAML::Node& config, HardwareFactory& factory, const std::shared_ptr<gpio::GPIOBase>& gpio,
                Clock& clock, StopLatch& latch) {
    const Logger logger("main");
    const rlim_t open_files = raise_open_file_limit(logger);

    logger.info("APPLICATION STARTING");

    const auto prometheus = std::make_shared<Prometheus>(read_metrics_port(config), latch);
    logger.debug("Prometheus running on http://0.0.0.0:{}/metrics", prometheus->port());

    const auto state = std::make_shared<State>(setting<std::string>(config, "global", "status_file"));

    // Every device's settings before the first device: a dry run refuses what a real run refuses.
    factory.check_settings(config);
    const auto power_holder = factory.make_power_holder(gpio, config);
    const auto lens_drv = factory.make_lens_drv(config, state);
    const auto led_left = factory.make_led(gpio, config, 0);
    const auto led_right = factory.make_led(gpio, config, 1);
    const auto beacon = factory.make_beacon(gpio, config);
    // The beacon starts off; the status file remembers it on, and GET /beacon reports the file.
    if (state->get<bool>("beacon.active").value_or(false)) beacon->on();
    const auto spi_reader = factory.make_spi_reader(gpio, config);
    const auto server = factory.make_server(gpio, config);
    const auto roof = factory.make_roof(gpio, config, power_holder);
    const auto engine = factory.make_engine(gpio, config);
    const auto camera_power = factory.make_camera_power(gpio, config);

    const PowerManager::PowerManagerSettings settings(config);
    const PowerManager::PowerManagerParams power_manager_params{
        .config = config,
        .engine = engine,
        .roof = roof,
        .server = server,
        .settings = settings,
        .power_holder = power_holder,
        .power_off_command = factory.make_power_off_command(),
        .camera_power = camera_power,
        .clock = clock,
        .latch = latch,
    };
    // Its supervision starts only once everything that can fail at start-up has succeeded.
    const auto power_manager = std::make_shared<PowerManager>(power_manager_params);

    // Its cycle starts with the supervision, for the same reason.
    const auto battery_refresher = factory.make_battery_refresher(gpio, config);
    const auto heartbeat_listener = std::make_shared<HeartbeatListener>(engine, power_manager, config, clock, latch);

    const auto host = setting<std::string>(config, "api", "host");
    const auto port = setting<std::uint16_t>(config, "api", "port");

    const auto swagger_resources = create_swagger_resources();
    const auto router = create_router();
    const auto connection_handler = create_connection_handler(router, api_connection_options(open_files, logger));
    const auto content_mappers = create_content_mappers();
    const auto connection_provider = create_connection_provider(host, port, config);
    // After the bind, so that the document names the port actually served when 0 was asked for.
    const auto document_info = create_document_info(connection_provider->port());

    const ApiController::ApiControllerParams api_params{
        .lens_drv = lens_drv,
        .spi_reader = spi_reader,
        .power_manager = power_manager,
        .heartbeat_listener = heartbeat_listener,
        .led_left = led_left,
        .led_right = led_right,
        .beacon = beacon,
        .camera_power = camera_power,
        .state = state,
        .config = config,
        .stop = latch.token(),
    };
    const auto api_controller = std::make_shared<ApiController>(api_params, content_mappers);

    const std::vector<Endpoint> documented = api_controller->endpoints();
    router->add(endpoint_routes(documented, content_mappers));
    router->add(endpoint_routes(swagger_endpoints(*document_info, swagger_resources, documented)));

    HttpServer http_server(connection_provider, connection_handler);

    const Exporter exporter(Exporter::ExporterParams{
        .config = config,
        .prometheus = prometheus,
        .gpio = gpio,
        .spi_reader = spi_reader,
        .lens_drv = lens_drv,
        .power_manager = power_manager,
        .heartbeat_listener = heartbeat_listener,
        .engine = engine,
        .clock = clock,
        .latch = latch,
    });
    const RebootDataWriter reboot_data_writer(kRebootDataPath, clock, latch);

    power_manager->start();
    battery_refresher->start_refresh();

    logger.info("Api server running on port {}", connection_provider->port());

    // An exception leaving run() is logged at critical level and stops the service with status 1.
    Worker http_worker("http_server", clock, latch, [&http_server](Worker&) { http_server.run(); });

    const int status = latch.wait();
    // Requests still acting complete and the others are refused with 503; the server's stop gives
    // every request under way its reply before its connection closes.
    http_server.stop();
    http_worker.join();
    return status;
}

}  // namespace vantaro::control_unit
