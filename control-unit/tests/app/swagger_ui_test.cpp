#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

// The swagger UI of the dry-run service as a browser shows it: Debian's chromium, headless, loads the
// page, runs its scripts and dumps the resulting DOM; its network log tells which URLs the page fetched.

namespace vantaro::control_unit {
namespace {

using testing::ServiceProcess;
using testing::TempDir;

const std::filesystem::path kChromium = "/usr/bin/chromium";

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Every URL that the page itself requested (the browser's own background requests carry no
// page origin as initiator and are left out).
std::set<std::string> urls_requested_by(const std::filesystem::path& net_log, const std::string& origin) {
    const auto log = nlohmann::json::parse(testing::read_file(net_log));
    const int start_job = log.at("constants").at("logEventTypes").at("URL_REQUEST_START_JOB").get<int>();
    std::set<std::string> urls;
    for (const auto& event : log.at("events")) {
        if (event.at("type").get<int>() != start_job || !event.contains("params")) continue;
        const auto& params = event.at("params");
        if (!params.contains("url")) continue;
        if (params.value("initiator", "") == origin || params.value("request_type", "") == "main frame") {
            urls.insert(params.at("url").get<std::string>());
        }
    }
    return urls;
}

TEST(SwaggerUi, ChromiumRendersTheThirtyOperationsFetchingOnlyFromTheService) {
    if (!std::filesystem::exists(kChromium)) {
        if (in_ci()) FAIL() << kChromium << " is missing: scripts/test-tools.sh installs it";
        GTEST_SKIP() << kChromium << " is missing: run scripts/test-tools.sh";
    }
    TempDir dir;
    testing::write_config(dir / "config.yaml", testing::service_test_config(dir.path()));
    ServiceProcess service(dir.path(), {"--dry-run"});
    const auto port = service.api_port();
    ASSERT_TRUE(port) << service.out() << service.err();
    const std::string origin = "http://127.0.0.1:" + std::to_string(*port);

    const auto net_log = dir / "net-log.json";
    // No name resolves but loopback, so not even the browser's own background requests leave the machine.
    const auto browser = testing::run_process(
        {"/usr/bin/timeout", "90", kChromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--no-pings", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
         "--user-data-dir=" + (dir / "browser-profile").string(), "--log-net-log=" + net_log.string(),
         "--virtual-time-budget=10000", "--dump-dom", origin + "/swagger/ui"},
        dir.path());
    ASSERT_EQ(browser.exit_status, 0) << browser.err;
    const std::string& dom = browser.out;

    // The operations of our own document, each with its summary.
    const auto document = testing::http_exchange(*port, testing::HttpTestClient::request("GET", "/api-docs/oas-3.0.0.json"));
    ASSERT_TRUE(document);
    const auto json = nlohmann::json::parse(document->body);
    std::size_t operations = 0;
    for (const auto& [path, methods] : json.at("paths").items()) {
        for (const auto& [method, operation] : methods.items()) {
            ++operations;
            const std::string summary = operation.at("summary").get<std::string>();
            EXPECT_NE(dom.find("class=\"opblock-summary-description\">" + summary + "<"), std::string::npos)
                << method << " " << path;
            EXPECT_NE(dom.find("data-path=\"" + path + "\""), std::string::npos) << path;
        }
    }
    EXPECT_EQ(operations, 30U);
    std::size_t rendered = 0;
    for (auto at = dom.find("class=\"opblock-summary-path\""); at != std::string::npos;
         at = dom.find("class=\"opblock-summary-path\"", at + 1)) {
        ++rendered;
    }
    EXPECT_EQ(rendered, 30U) << dom.substr(0, 2000);

    const auto urls = urls_requested_by(net_log, origin);
    for (const auto& url : urls) EXPECT_EQ(url.rfind(origin + "/", 0), 0U) << url;
    // The log really holds the page's requests: the page, its script and the document.
    for (const std::string path : {"/swagger/ui", "/swagger/swagger-ui-bundle.js", "/api-docs/oas-3.0.0.json"}) {
        EXPECT_EQ(urls.count(origin + path), 1U) << path;
    }

    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(std::chrono::seconds(60)), 0) << service.out();
}

}  // namespace
}  // namespace vantaro::control_unit
