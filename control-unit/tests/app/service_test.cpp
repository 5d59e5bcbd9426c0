#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "app/service.hpp"
#include "core/state.hpp"
#include "core/stop_latch.hpp"
#include "hardware/hardware_factory.hpp"
#include "http/connection_provider.hpp"
#include "support/eventually.hpp"
#include "support/fake_pigpiod.hpp"
#include "support/fake_process_runner.hpp"
#include "support/http_client.hpp"
#include "support/log_records.hpp"
#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/sim_i2c_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

// The built service, started in a dry run as a child process in a temporary directory, on
// ephemeral ports, and spoken to over HTTP like a client would.

namespace vantaro::control_unit {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestClient;
using testing::ServiceProcess;
using testing::TempDir;

// Start-up and an orderly stop are a matter of milliseconds; these only bound a hang, also on a machine
// whose every core is busy (the service's own stop watchdog ends it after 30 s).
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{60};
constexpr std::chrono::seconds kFailLimit{60};
// The first supervision pass of a dry run switches the (mock) server on.
constexpr const char* kServerButtonPressed = "MOCK: Server::on()";

testing::MaybeReply call(std::uint16_t port, const std::string& method, const std::string& target,
                                       const std::string& body = {}, bool tls = false) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testing::http_exchange(port, HttpTestClient::request(method, target, headers, body), tls);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Service : public ::testing::Test {
protected:
    ServiceProcess& start(const std::vector<std::string>& arguments = {"--dry-run"}) {
        testing::write_config(dir_ / "config.yaml", config_);
        service_.emplace(dir_.path(), arguments);
        return *service_;
    }
    // A dry run under `prlimit --nofile=<soft_and_hard>`, which runs it in its own process.
    ServiceProcess& start_with_open_file_limit(const std::string& soft_and_hard) {
        testing::write_config(dir_ / "config.yaml", config_);
        const std::vector<std::string> arguments{"--nofile=" + soft_and_hard, CONTROL_UNIT_BINARY, "--dry-run"};
        service_.emplace(dir_.path(), arguments, ServiceProcess::Environment{}, "/usr/bin/prlimit");
        return *service_;
    }

    TempDir dir_;
    YAML::Node config_ = testing::service_test_config(dir_.path());
    std::optional<ServiceProcess> service_;
};

TEST_F(Service, DryRunServesEveryFamilyTheDocumentAndMetricsThenStopsOnSigterm) {
    auto& service = start();
    const auto port = service.api_port(kStartLimit);
    ASSERT_TRUE(port) << service.out() << service.err();

    // Start-up lines in their order, the bound port named.
    const std::string out = service.out();
    std::size_t at = 0;
    for (const std::string& line : std::vector<std::string>{"Running in DRY-RUN mode - all hardware operations will be mocked",
                                   "APPLICATION STARTING", "SSL certificate paths are empty, running without SSL",
                                   "Api server running on port " + std::to_string(*port)}) {
        const auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found;
    }

    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* reply_part;
    };
    // In order: the focus set is read back.
    const Case cases[] = {
        {"GET", "/focus/FL", "", 200, R"("level": 0)"},
        {"PUT", "/focus/absolute/FL", R"({"level": 120})", 200, R"("level": 120)"},
        {"GET", "/focus/FL", "", 200, R"("level": 120)"},
        {"POST", "/zoom/relative/FC", R"({"level_delta": 5})", 200, R"("level": 5)"},
        {"GET", "/aperture/RL", "", 404, "Rear cameras not enabled"},
        {"PUT", "/ir-light/absolute/FR", R"({"level": 40})", 200, R"("level": 40)"},
        {"GET", "/ir-cut-filter/FC", "", 200, R"("enabled")"},
        {"PUT", "/beacon", R"({"enabled": true})", 200, R"("enabled": true)"},
        {"GET", "/beacon", "", 200, R"("enabled": true)"},
        {"PUT", "/cameras", R"({"enabled": true})", 200, R"("enabled": true)"},
        {"GET", "/cameras", "", 200, R"("enabled": true)"},
        {"GET", "/battery", "", 200, R"("battery_percentage")"},
        {"GET", "/engine", "", 200, R"("enabled": false)"},
        {"PUT", "/heartbeat", "", 200, ""},
        {"GET", "/server", "", 200, R"("enabled")"},
        {"GET", "/swagger/ui", "", 200, "<html"},
        {"GET", "/no-such-thing", "", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = call(*port, c.method, c.target, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        EXPECT_TRUE(contains(reply->body, c.reply_part)) << reply->body;
    }

    const auto document = call(*port, "GET", "/api-docs/oas-3.0.0.json");
    ASSERT_TRUE(document);
    ASSERT_EQ(document->status, 200);
    const auto json = nlohmann::json::parse(document->body);
    std::size_t operations = 0;
    for (const auto& [path, methods] : json.at("paths").items()) operations += methods.size();
    EXPECT_EQ(operations, 30U);
    EXPECT_EQ(json.at("servers").at(0).at("url"), "http://127.0.0.1:" + std::to_string(*port));

    // The exporter's first cycle runs at once; the scrape is then checked by promtool.
    const auto metrics_port = config_["prometheus"]["port"].as<std::uint16_t>();
    std::string metrics;
    EXPECT_TRUE(testing::eventually([&] {
        const auto reply = call(metrics_port, "GET", "/metrics");
        if (!reply || reply->status != 200) return false;
        metrics = reply->body;
        return contains(metrics, "vantaro_control_unit_last_heartbeat_secs ") &&
               contains(metrics, "vantaro_control_unit_server_state");
    })) << metrics;
    EXPECT_TRUE(contains(metrics, "vantaro_control_unit_git_info{")) << metrics;
    const std::string promtool = CONTROL_UNIT_TOOLS_DIR "/promtool";
    ASSERT_TRUE(std::filesystem::exists(promtool)) << "run scripts/test-tools.sh";
    const auto check = testing::run_process({promtool, "check", "metrics"}, dir_.path(), metrics);
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;

    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(kStopLimit), 0) << service.out() << service.err();
    EXPECT_TRUE(contains(service.out(), "Received SIGTERM, stopping"));
    EXPECT_TRUE(contains(service.out(), "Stopped with status 0"));
    EXPECT_EQ(service.err(), "");
    // The supervision ran: the start-up failures below look for this line in vain.
    EXPECT_TRUE(contains(service.debug_log(), kServerButtonPressed));
}

TEST_F(Service, HttpsServesTheBeaconRememberedAcrossARestartAndSigintStops) {
    const TlsFiles tls = testing::make_self_signed_certificate(dir_.path());
    config_["api"]["ssl_certificate_chain"] = tls.certificate_chain.string();
    config_["api"]["private_key_file"] = tls.private_key.string();
    testing::write_file(dir_ / "state.json", R"({"beacon": {"active": "true"}})");

    auto& service = start();
    const auto port = service.api_port(kStartLimit);
    ASSERT_TRUE(port) << service.out() << service.err();
    EXPECT_TRUE(contains(service.out(), "SSL enabled: certificate=`" + tls.certificate_chain.string() + "`"));

    const auto reply = call(*port, "GET", "/beacon", "", true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(contains(reply->body, R"("enabled": true)")) << reply->body;

    service.send_signal(SIGINT);
    EXPECT_EQ(service.wait_exit(kStopLimit), 0) << service.out() << service.err();
    EXPECT_TRUE(contains(service.out(), "Received SIGINT, stopping"));
    // Switched on at start-up, so that the beacon matches what GET /beacon reports.
    EXPECT_TRUE(contains(service.debug_log(), "MOCK: Beacon::on()"));
}

TEST_F(Service, ARequestUnderWayWhenTheStopComesGetsItsReplyAndTheStopEndsWithStatusZero) {
    auto& service = start();
    const auto port = service.api_port(kStartLimit);
    ASSERT_TRUE(port) << service.out() << service.err();
    HttpTestClient client(*port);
    ASSERT_TRUE(client.send(HttpTestClient::request("PUT", "/cameras/restart")));
    // The cameras are off: the restart is under way.
    ASSERT_TRUE(testing::eventually([&] { return contains(service.debug_log(), "MOCK: CameraPower::off()"); }));
    service.send_signal(SIGTERM);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The stop cuts the restart's pause short, so the reply may leave before the server's stop begins
    // (then without "Connection: close"); either way the connection is closed after it.
    EXPECT_TRUE(client.closed_within(5s));
    EXPECT_EQ(service.wait_exit(kFailLimit), 0) << service.out() << service.err();
    EXPECT_TRUE(contains(service.debug_log(), "MOCK: CameraPower::on()"));
    EXPECT_TRUE(contains(service.out(), "Stopped with status 0"));
}

TEST_F(Service, AHeartbeatSilenceInADryRunPowersTheUnitOffWithStatusZero) {
    config_["heartbeat"]["timeout_server_restart_mins"] = 0;
    auto& service = start();
    EXPECT_EQ(service.wait_exit(kFailLimit), 0) << service.out() << service.err();
    const std::string out = service.out();
    EXPECT_TRUE(contains(out, "Heartbeat is dead for 0 and engine is off -> scheduling roof force shutdown.")) << out;
    EXPECT_TRUE(contains(out, "MOCK: Power off command executed")) << out;
    EXPECT_TRUE(contains(out, "Stopped with status 0")) << out;
}

TEST(ApiConnections, FitWhatTheOpenFileLimitLeavesAfterTheMetricsPortAndTheServicesOwnFiles) {
    struct Case {
        std::size_t open_files;
        std::size_t connections;
    };
    // 64 descriptors of the service's own, 69 of the metrics port, 5 for the API's refusals.
    const Case cases[] = {{1'048'576, 1000}, {4096, 1000}, {1138, 1000}, {1137, 999}, {1024, 886}, {200, 62},
                          {139, 1},          {100, 1},     {0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(fit_api_connections(c.open_files, 1000), c.connections) << c.open_files;
    }
}

TEST_F(Service, AnApiFloodLeavesTheMetricsPortAndTheServicesOwnFilesTheirDescriptors) {
    auto& service = start_with_open_file_limit("200:200");
    const auto port = service.api_port(kStartLimit);
    ASSERT_TRUE(port) << service.out() << service.err();
    EXPECT_TRUE(contains(service.out(), "The open-file limit of 200 leaves room for 62 API connections instead of 1000"));

    // More idle connections than there are descriptors; the last one is accepted after all the others.
    std::vector<std::unique_ptr<HttpTestClient>> flood;
    for (int i = 0; i < 250; ++i) flood.push_back(std::make_unique<HttpTestClient>(*port));
    ASSERT_TRUE(flood.back()->send(HttpTestClient::request("GET", "/cameras")));
    const auto last = flood.back()->read_reply();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);

    const auto metrics_port = config_["prometheus"]["port"].as<std::uint16_t>();
    const auto scrape = testing::http_exchange(metrics_port, HttpTestClient::request("GET", "/metrics"));
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);
    // Storing the beacon opens the status file's temporary file and its directory.
    const auto stored = call(*port, "PUT", "/beacon", R"({"enabled": true})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200) << stored->body;

    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(kStopLimit), 0) << service.out() << service.err();
}

// A service manager may set a low soft limit under a high hard one (as a shell's 1024 under 4096 does).
TEST_F(Service, RaisesItsSoftOpenFileLimitToTheHardOneAndKeepsItsWholeConnectionCap) {
    auto& service = start_with_open_file_limit("200:4096");
    const auto port = service.api_port(kStartLimit);
    ASSERT_TRUE(port) << service.out() << service.err();

    const std::string limits = testing::read_file("/proc/" + std::to_string(service.pid()) + "/limits");
    const std::regex open_files(R"(\nMax open files +(\S+) +(\S+) +files)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(limits, match, open_files)) << limits;
    EXPECT_EQ(match[1].str(), "4096") << limits;
    EXPECT_EQ(match[2].str(), "4096") << limits;
    EXPECT_FALSE(contains(service.out(), "leaves room for")) << service.out();

    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(kStopLimit), 0) << service.out() << service.err();
}

TEST_F(Service, StartUpErrorsEndWithStatusOneBeforeAnythingIsStarted) {
    const testing::BoundLoopbackPort taken;
    const auto bad_pem = dir_ / "bad.pem";
    testing::write_file(bad_pem, "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
    struct Case {
        const char* name;
        std::function<void(YAML::Node&)> change;
        std::vector<std::string> arguments;
        std::string error_part;
    };
    const Case cases[] = {
        {"API port taken", [&](YAML::Node& c) { c["api"]["port"] = taken.port(); }, {"--dry-run"},
         "Cannot listen on 127.0.0.1:" + std::to_string(taken.port())},
        {"metrics port taken", [&](YAML::Node& c) { c["prometheus"]["port"] = taken.port(); }, {"--dry-run"},
         "Cannot listen on 0.0.0.0:" + std::to_string(taken.port())},
        {"API host missing", [](YAML::Node& c) { c["api"].remove("host"); }, {"--dry-run"}, "host"},
        {"bad certificate",
         [&](YAML::Node& c) {
             c["api"]["ssl_certificate_chain"] = bad_pem.string();
             c["api"]["private_key_file"] = bad_pem.string();
         },
         {"--dry-run"}, "Cannot load the certificate chain `" + bad_pem.string() + "`"},
        {"hardware defaults in a dry run", [](YAML::Node&) {}, {"--set-hw-defaults", "--dry-run"}, "!dry_run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        YAML::Node config = testing::service_test_config(dir.path());
        c.change(config);
        testing::write_config(dir / "config.yaml", config);
        ServiceProcess service(dir.path(), c.arguments);
        EXPECT_EQ(service.wait_exit(kFailLimit), 1) << service.out();
        EXPECT_TRUE(contains(service.err(), c.error_part)) << service.err();
        EXPECT_FALSE(contains(service.out(), "Api server running")) << service.out();
        // The supervision never ran: no button pressed, no power state changed.
        const std::string log = service.debug_log();
        EXPECT_FALSE(contains(log, R"("module":"PowerManager")")) << log;
        EXPECT_FALSE(contains(log, kServerButtonPressed)) << log;
    }
}

// Requests queued behind a camera restart (two seconds each) do not hold the stop up: the one acting
// completes, the others are answered 503 without switching anything.
TEST_F(Service, QueuedCameraRestartsAreRefusedAtTheStop) {
    auto& service = start();
    const auto port = service.api_port(kStartLimit);
    ASSERT_TRUE(port) << service.out() << service.err();
    const int idle_threads = service.threads();

    constexpr int kRequests = 20;
    std::vector<std::future<testing::MaybeReply>> replies;
    for (int i = 0; i < kRequests; ++i) {
        replies.push_back(std::async(std::launch::async, [&] { return call(*port, "PUT", "/cameras/restart"); }));
    }
    // Each request waiting for the camera switch keeps a thread of the service busy; the idle service
    // keeps a few spare threads, which take requests too.
    ASSERT_TRUE(testing::eventually([&] { return service.threads() >= idle_threads + kRequests - 4; }))
        << service.threads() << " threads, " << idle_threads << " idle";

    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(std::chrono::seconds(5)), 0) << service.out() << service.err();
    EXPECT_TRUE(contains(service.out(), "Stopped with status 0")) << service.out();
    int refused = 0;
    int answered = 0;
    for (auto& reply : replies) {
        const auto answer = reply.get();
        if (!answer) continue;  // not read before the listener closed
        ++answered;
        if (answer->status == 503) {
            ++refused;
            EXPECT_TRUE(contains(answer->body, "Service is stopping")) << answer->body;
        } else {
            EXPECT_EQ(answer->status, 200) << answer->body;
        }
    }
    EXPECT_GE(refused, 1) << answered << " answered";
    // Only the restarts that were acting switched the cameras: one, or a few more on a slow machine where
    // restarts completed before the signal; all of them when the queued ones begin theirs.
    const std::string log = service.debug_log();
    std::size_t offs = 0;
    for (auto at = log.find("MOCK: CameraPower::off()"); at != std::string::npos;
         at = log.find("MOCK: CameraPower::off()", at + 1)) {
        ++offs;
    }
    EXPECT_GE(offs, 1U);
    EXPECT_LT(offs, static_cast<std::size_t>(kRequests / 2));
}

// A real run against the fake daemon: a stop during a roof restart with a minute's unplug time powers the
// roof on and releases the remote-control line, so the next start finds the line an input and succeeds.
TEST_F(Service, StopDuringARoofRestartRestoresTheRoofAndTheNextStartSucceeds) {
    // Header pin 15 is GPIO 22 (remote-control line), header pin 16 is GPIO 23 (roof power).
    constexpr unsigned kLineGpio = 22;
    constexpr unsigned kRoofGpio = 23;
    testing::FakePigpiod daemon;
    const ServiceProcess::Environment environment{{"PIGPIO_ADDR", daemon.address()}, {"PIGPIO_PORT", daemon.port()}};
    config_["remote_control"]["restart_pwr_unplug_time_s"] = 60;
    testing::write_config(dir_ / "config.yaml", config_);

    service_.emplace(dir_.path(), std::vector<std::string>{}, environment);
    auto& service = *service_;
    const auto port = service.api_port(kStartLimit);
    ASSERT_TRUE(port) << service.out() << service.err();
    ASSERT_EQ(daemon.level(kRoofGpio), 1);
    const auto reset = call(*port, "POST", "/roof/force-reset");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 200);
    // The roof is off and the unit holds its own power.
    ASSERT_TRUE(testing::eventually([&] { return daemon.level(kRoofGpio) == 0 && daemon.mode(kLineGpio) == 1; }))
        << service.out();

    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(kFailLimit), 0) << service.out() << service.err();
    EXPECT_TRUE(contains(service.out(), "Roof restart cut short by the stop")) << service.out();
    EXPECT_TRUE(contains(service.out(), "Stopped with status 0")) << service.out();
    EXPECT_EQ(daemon.level(kRoofGpio), 1);
    EXPECT_EQ(daemon.mode(kLineGpio), 0);

    TempDir again;
    YAML::Node config = testing::service_test_config(again.path());
    testing::write_config(again / "config.yaml", config);
    ServiceProcess second(again.path(), {}, environment);
    ASSERT_TRUE(second.api_port(kStartLimit)) << second.out() << second.err();
    second.send_signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(kFailLimit), 0) << second.out() << second.err();
}

// A real run whose start-up fails after the battery refresher is built (the API port is taken) never
// drives the refresher pin high: its cycle starts only with the supervision.
TEST_F(Service, AFailedStartUpNeverDrivesTheRefresherPinHigh) {
    constexpr unsigned kRefresherGpio = 5;  // header pin 29
    testing::FakePigpiod daemon;
    const testing::BoundLoopbackPort taken;
    config_["api"]["port"] = taken.port();
    config_["battery_refresher"]["activated"] = true;
    testing::write_config(dir_ / "config.yaml", config_);
    service_.emplace(dir_.path(), std::vector<std::string>{},
                     ServiceProcess::Environment{{"PIGPIO_ADDR", daemon.address()}, {"PIGPIO_PORT", daemon.port()}});
    EXPECT_EQ(service_->wait_exit(kFailLimit), 1) << service_->out() << service_->err();
    EXPECT_TRUE(contains(service_->err(), "Cannot listen on 127.0.0.1:" + std::to_string(taken.port())))
        << service_->err();
    std::vector<std::uint32_t> levels;
    for (const auto& call : daemon.calls(testing::kWrite)) {
        if (call.p1 == kRefresherGpio) levels.push_back(call.p2);
    }
    EXPECT_EQ(levels, std::vector<std::uint32_t>{0U}) << "the writer's initial low only";
}

// A real run whose lens boards sit on the simulated bus, which a child process cannot reach: the service
// runs on a thread here, and the test requests its stop as the signal thread would. A focus move of a
// thousand 5 ms steps is under way when the stop comes: it ends at its next step, its request is
// answered 503, the position reached is saved, and the run ends with status 0 instead of holding the
// stop for the rest of the move.
TEST(ServiceRun, AStopDuringALongLensMoveEndsTheMoveAndTheRunWithStatusZero) {
    constexpr std::size_t kFocusMotor = 0;
    TempDir dir;
    YAML::Node config = testing::service_test_config(dir.path());
    config["global"]["interface"] = testing::SimI2CBus::device;
    config["focus"]["delay_us"] = 5000;
    const int board = config["camera"]["FL"].as<int>();
    const auto bus = std::make_shared<testing::SimI2CBus>();
    for (const char* camera : {"FL", "FR", "FC"}) bus->add_chip(config["camera"][camera].as<int>());
    bus->set_register(board, 0, 0xc0);  // both end stops read "away"
    bus->add_motor(board, config["focus"]["pins"].as<std::vector<int>>(),
                   config["focus"]["step_sequence"].as<std::vector<std::string>>(), 0);

    testing::LogCapture capture;
    testing::FakePigpiod daemon;
    const auto gpio = std::make_shared<gpio::GPIO>(daemon.address(), daemon.port());
    testing::FakeProcessRunner runner;
    StopLatch latch;
    HardwareFactory factory(false, steady_clock(), latch, runner, bus);
    auto run =
        std::async(std::launch::async, [&] { return run_service(config, factory, gpio, steady_clock(), latch); });
    // Ends the run however the test leaves, so that the future's wait cannot hang it.
    const struct StopAtEnd {
        StopLatch& latch;
        ~StopAtEnd() { latch.request(1); }
    } stop_at_end{latch};

    static const std::regex kRunning("Api server running on port ([0-9]+)");
    std::optional<std::uint16_t> port;
    testing::eventually(
        [&] {
            for (const auto& text : capture.texts()) {
                if (std::smatch match; std::regex_search(text, match, kRunning)) {
                    port = static_cast<std::uint16_t>(std::stoul(match[1].str()));
                }
            }
            return port || run.wait_for(0s) == std::future_status::ready;
        },
        kStartLimit);
    ASSERT_TRUE(port);
    HttpTestClient client(*port);
    ASSERT_TRUE(client.send(HttpTestClient::request("PUT", "/focus/absolute/FL", {{"Content-Type", "application/json"}},
                                                    R"({"level": 1000})")));
    ASSERT_TRUE(testing::eventually([&] { return bus->motor_position(board, kFocusMotor) > 0; }));

    latch.request(0);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_TRUE(contains(reply->body, "Service is stopping")) << reply->body;
    ASSERT_EQ(run.wait_for(kStopLimit), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    const int reached = bus->motor_position(board, kFocusMotor);
    EXPECT_LT(reached, 1000);
    EXPECT_EQ(State(dir / "state.json").get<int>("FL.focus"), reached);
    const auto lens_messages = testing::log_messages(capture, "LensDrv");
    EXPECT_NE(std::find(lens_messages.begin(), lens_messages.end(),
                        "Stop requested: focus move of camera `FL` ended at " + std::to_string(reached)),
              lens_messages.end());
}

// A pigpio daemon that hangs: the kernel completes the connections from the listen backlog, and nothing
// ever reads or answers them.
class SilentDaemon {
public:
    SilentDaemon() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = std::to_string(ntohs(address.sin_port));
    }
    ~SilentDaemon() { ::close(fd_); }
    SilentDaemon(const SilentDaemon&) = delete;
    SilentDaemon& operator=(const SilentDaemon&) = delete;

    const std::string& port() const { return port_; }
    // Whether a client has connected since the last drop().
    bool connected() const {
        pollfd pending{fd_, POLLIN, 0};
        return ::poll(&pending, 1, 0) == 1;
    }
    void drop() {
        while (connected()) ::close(::accept(fd_, nullptr, nullptr));
    }

private:
    int fd_;
    std::string port_;
};

// The hardware-defaults mode against a daemon that never answers ends on SIGTERM or SIGINT with the mode's
// failure status; before, the signals were blocked and nothing took them.
TEST_F(Service, SignalsEndAHungHardwareDefaultsModeWithAFailureStatus) {
    SilentDaemon daemon;
    testing::write_config(dir_ / "config.yaml", config_);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ServiceProcess service(dir_.path(), {"--set-hw-defaults"},
                               {{"PIGPIO_ADDR", "127.0.0.1"}, {"PIGPIO_PORT", daemon.port()}});
        ASSERT_TRUE(testing::eventually([&] { return daemon.connected(); }, kFailLimit)) << service.out();
        service.send_signal(signal);
        EXPECT_EQ(service.wait_exit(kFailLimit), 255) << service.out() << service.err();
        EXPECT_TRUE(contains(service.out(), std::string("Received ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT")))
            << service.out();
        daemon.drop();
    }
}

}  // namespace
}  // namespace vantaro::control_unit
