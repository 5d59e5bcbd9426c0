#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "http/connection_provider.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"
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

// Start-up and an orderly stop are a matter of milliseconds; these only bound a hang.
constexpr std::chrono::seconds kStartLimit{20};
constexpr std::chrono::seconds kStopLimit{1};
constexpr std::chrono::seconds kFailLimit{20};
// The first supervision pass of a dry run switches the (mock) server on.
constexpr const char* kServerButtonPressed = "MOCK: Server::on()";

std::optional<testing::HttpReply> call(std::uint16_t port, const std::string& method, const std::string& target,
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
    EXPECT_EQ(reply->header("connection"), "close");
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

}  // namespace
}  // namespace vantaro::control_unit
