/*
 * Drives `ApiController` through an `HttpRouter` with in-memory fake devices. Each fake appends
 * its calls to one shared event list, and the controller's JSON log lines are read back from a log
 * capture. The tests cover request id parsing and echoing, each endpoint's log record, device
 * calls and reply, rear-camera gating, level ranges, failure statuses, bodies missing their
 * member, the stored beacon state and its rollback, the service stop, and serialisation of
 * concurrent changes to one device. `clear` gives each case only its own events and records.
 * `build` must run again after `state_` or the config changes, because both are read when the
 * controller is constructed.
 */
#include "api/api_controller.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/http_router.hpp"
#include "core/misc.hpp"
#include "core/setting.hpp"
#include "core/stop_latch.hpp"
#include "support/eventually.hpp"
#include "support/fake_devices.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using Json = nlohmann::json;
using testing::DeviceEvents;

// The extremes of int, used to test overflow at both ends.
constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

// Lens motors and filters in memory. Every call is recorded in the shared device record, e.g.
// "lens.move_focus(FR, 200)"; `failing` operations return false; positions stay within `limits`;
// `called` (if set) runs during every call.
class FakeLensDrv : public LensDrvBase {
public:
    // Indexes the first dimension of `positions_`.
    enum Motor { APERTURE = 0, FOCUS = 1, ZOOM = 2 };

    explicit FakeLensDrv(DeviceEvents& events) : events_(events) {}

    int aperture(CameraPosition camera) const override { return read(APERTURE, "aperture", camera); }
    // The absolute setters fail the test if called at all, so an absolute request shows up as a
    // read, a relative move and a read back.
    bool set_aperture(CameraPosition, int) override { return unexpected("set_aperture"); }
    bool move_aperture(CameraPosition camera, int steps) override { return move(APERTURE, "move_aperture", camera, steps); }
    bool reset_aperture(CameraPosition camera) override { return reset(APERTURE, "reset_aperture", camera); }
    int focus(CameraPosition camera) const override { return read(FOCUS, "focus", camera); }
    bool set_focus(CameraPosition, int) override { return unexpected("set_focus"); }
    bool move_focus(CameraPosition camera, int steps) override { return move(FOCUS, "move_focus", camera, steps); }
    bool reset_focus(CameraPosition camera) override { return reset(FOCUS, "reset_focus", camera); }
    int zoom(CameraPosition camera) const override { return read(ZOOM, "zoom", camera); }
    bool set_zoom(CameraPosition, int) override { return unexpected("set_zoom"); }
    bool move_zoom(CameraPosition camera, int steps) override { return move(ZOOM, "move_zoom", camera, steps); }
    bool reset_zoom(CameraPosition camera) override { return reset(ZOOM, "reset_zoom", camera); }
    // Records the call before reading, so a read appears in the events even though it changes
    // nothing.
    bool ir_cut(CameraPosition camera) const override {
        record("ir_cut", camera);
        std::lock_guard lock(mutex_);
        return ir_cut_[slot(camera)];
    }
    bool ir_cut_on(CameraPosition camera) override { return switch_ir_cut("ir_cut_on", camera, true); }
    bool ir_cut_off(CameraPosition camera) override { return switch_ir_cut("ir_cut_off", camera, false); }
    // Any call adds a test failure and returns false.
    bool rear_cameras_enabled() override { return unexpected("rear_cameras_enabled"); }

    // Test-setup helpers: they bypass `record`, so they add no events and never run `called`.
    void set_position(Motor motor, CameraPosition camera, int value) {
        std::lock_guard lock(mutex_);
        positions_[motor][slot(camera)] = value;
    }
    int position(Motor motor, CameraPosition camera) const {
        std::lock_guard lock(mutex_);
        return positions_[motor][slot(camera)];
    }
    void set_ir_cut(CameraPosition camera, bool value) {
        std::lock_guard lock(mutex_);
        ir_cut_[slot(camera)] = value;
    }

    // A listed operation still records its call and then returns false without changing state, so
    // the failing call is the last recorded event.
    std::set<std::string> failing;  // operation names, e.g. "move_zoom"
    // Moves are clamped into this range. The default spans all of int, so nothing is clamped
    // unless a test narrows it. The value persists until a test sets it again.
    std::pair<int, int> limits{kIntMin, kIntMax};
    // Runs inside `record`, outside `mutex_`, so a hook may block without stopping the other
    // thread from reaching the fake.
    std::function<void()> called;

private:
    // The camera's enum value indexes the per-camera arrays, which have five slots each.
    static std::size_t slot(CameraPosition camera) { return static_cast<std::size_t>(camera); }

    // Builds text such as "lens.move_focus(FR, 200)". The steps appear only for moves, and `at`
    // throws for a camera that has no name.
    void record(const std::string& operation, CameraPosition camera, std::optional<int> steps = {}) const {
        std::string text = "lens." + operation + "(" + camera_position_names.left.at(camera);
        if (steps) text += ", " + std::to_string(*steps);
        events_.act(text + ")");
        if (called) called();
        // Widens the window between a handler's calls, as a real motor's step delays do.
        std::this_thread::yield();
    }
    // Reads are recorded, then answered from the stored position.
    int read(Motor motor, const std::string& operation, CameraPosition camera) const {
        record(operation, camera);
        return position(motor, camera);
    }
    // The target comes from `relative_target` and is then clamped. With limits {0, 2000}, a
    // position of 0 and +2800 steps, it ends at 2000.
    bool move(Motor motor, const std::string& operation, CameraPosition camera, int steps) {
        record(operation, camera, steps);
        if (failing.count(operation) != 0) return false;
        std::lock_guard lock(mutex_);
        // A reference into the array, written only while `mutex_` is held.
        int& position = positions_[motor][slot(camera)];
        position = std::clamp(relative_target(position, steps), limits.first, limits.second);
        return true;
    }
    // A reset goes to 0 with the default limits, otherwise to the lower limit: with limits {100,
    // 900} it lands on 100.
    bool reset(Motor motor, const std::string& operation, CameraPosition camera) {
        record(operation, camera);
        if (failing.count(operation) != 0) return false;
        set_position(motor, camera, limits.first == kIntMin ? 0 : limits.first);
        return true;
    }
    bool switch_ir_cut(const std::string& operation, CameraPosition camera, bool value) {
        record(operation, camera);
        if (failing.count(operation) != 0) return false;
        set_ir_cut(camera, value);
        return true;
    }
    bool unexpected(const std::string& operation) {
        ADD_FAILURE() << operation << " is not used by the API";
        return false;
    }

    // Shared with every other fake, so the event list interleaves all device calls in the order
    // they happened.
    DeviceEvents& events_;
    mutable std::mutex mutex_;
    // Indexed [motor][camera] and zero-initialised, so every position starts at 0.
    std::array<std::array<int, 5>, 3> positions_{};
    std::array<bool, 5> ir_cut_{};
};

// The request id in the canonical form that replies echo and log records carry.
const std::string kId = "a3a4f0e2-0c3b-4a55-9d1e-2b7f8e1c2d3f";

class ApiControllerTest : public ::testing::Test {
protected:
    // Rear cameras start disabled, so RL and RR requests are refused until a test rebuilds with
    // `true`.
    ApiControllerTest() { build(false); }

    // Drops the router before the controller, reversing the order they were created in. The config
    // is written before construction, because the controller reads it then.
    void build(bool rear_cameras_enabled) {
        router_.reset();
        controller_.reset();
        config_["camera"]["rear_cameras_enabled"] = rear_cameras_enabled;
        // `params()` takes the current `state_`, so replacing `state_` and rebuilding gives the
        // new controller the new store.
        controller_ = std::make_unique<ApiController>(params(), mappers_);
        router_ = std::make_unique<HttpRouter>();
        router_->add(endpoint_routes(controller_->endpoints(), mappers_));
    }

    // Every controller gets a token from `stop_`, so `request_stop` reaches the one built most
    // recently.
    ApiController::ApiControllerParams params() {
        return {.lens_drv = lens_,
                .spi_reader = spi_reader_,
                .power_manager = power_manager_,
                .heartbeat_listener = heartbeat_listener_,
                .led_left = led_left_,
                .led_right = led_right_,
                .beacon = beacon_,
                .camera_power = camera_power_,
                .state = state_,
                .config = config_,
                .stop = stop_.get_token()};
    }

    // A Content-Type header is added only for a non-empty body. The header name is a parameter so
    // that mixed-case spellings can be tested.
    HttpResponse send(std::string method, std::string target, std::string body = "",
                      std::optional<std::string> request_id = std::nullopt,
                      std::string request_id_header = "x-request-id") {
        HttpRequest request{.method = std::move(method), .target = std::move(target), .body = std::move(body)};
        if (!request.body.empty()) request.headers.add("Content-Type", "application/json");
        if (request_id) request.headers.add(std::move(request_id_header), *request_id);
        // Handling is synchronous: the reply comes back on the calling thread.
        return router_->handle(request);
    }

    // The records of the controller, as written.
    std::vector<Json> records() {
        std::vector<Json> result;
        const auto lines = capture_.lines();
        for (std::size_t i = log_offset_; i < lines.size(); ++i) {
            auto record = Json::parse(lines[i].text);
            if (record.at("module") == "ApiController") result.push_back(std::move(record));
        }
        return result;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> result;
        for (const auto& record : records()) result.push_back(record.at("message"));
        return result;
    }
    // Forgets the device calls and log records so far.
    void clear() {
        events_.clear();
        log_offset_ = capture_.lines().size();
    }

    // Declared first, so it is constructed before, and destroyed after, every member that logs.
    testing::LogCapture capture_;
    std::size_t log_offset_ = 0;
    std::stop_source stop_;  // the service's stop
    testing::TempDir dir_;
    DeviceEvents events_;
    testing::ManualClock clock_{testing::ManualClock::Mode::AUTO};
    std::shared_ptr<FakeLensDrv> lens_ = std::make_shared<FakeLensDrv>(events_);
    std::shared_ptr<testing::FakeSpiReader> spi_reader_ = std::make_shared<testing::FakeSpiReader>(events_);
    std::shared_ptr<testing::FakeLed> led_left_ = std::make_shared<testing::FakeLed>(events_, "led_left");
    std::shared_ptr<testing::FakeLed> led_right_ = std::make_shared<testing::FakeLed>(events_, "led_right");
    std::shared_ptr<testing::FakeBeacon> beacon_ = std::make_shared<testing::FakeBeacon>(events_);
    std::shared_ptr<testing::FakeCameraPower> camera_power_ =
        std::make_shared<testing::FakeCameraPower>(events_, clock_);
    // The store lives in the test's temporary directory, so each test starts with no stored beacon
    // state.
    std::shared_ptr<State> state_ = std::make_shared<State>(dir_ / "state.json");
    std::shared_ptr<ContentMappers> mappers_ = create_content_mappers();
    // Loaded fresh for each fixture, so config edits do not leak into other tests.
    YAML::Node config_ = YAML::LoadFile(CONTROL_UNIT_SOURCE_DIR "/config/config.yaml");

    // Power supervision without its worker; the heartbeat listener checks once, then sleeps on the
    // manual clock until the test ends.
    testing::ManualClock power_clock_{testing::ManualClock::Mode::MANUAL};
    StopLatch latch_;
    std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>(events_);
    std::shared_ptr<testing::FakeServer> server_ = std::make_shared<testing::FakeServer>(events_);
    // Built with fake devices and the manual power clock, so nothing in power supervision advances
    // on its own.
    std::shared_ptr<PowerManager> power_manager_ = std::make_shared<PowerManager>(PowerManager::PowerManagerParams{
        .config = config_,
        .engine = engine_,
        .roof = std::make_shared<testing::FakeRoof>(events_),
        .server = server_,
        .settings = PowerManager::PowerManagerSettings(config_),
        .power_holder = std::make_shared<testing::FakePowerHolder>(events_),
        .power_off_command = std::make_shared<testing::FakePowerOffCommand>(events_),
        .camera_power = camera_power_,
        .clock = power_clock_,
        .latch = latch_});
    std::shared_ptr<HeartbeatListener> heartbeat_listener_ =
        std::make_shared<HeartbeatListener>(engine_, power_manager_, config_, power_clock_, latch_);
    // Declared last, so the router and controller are destroyed before the devices they use.
    std::unique_ptr<ApiController> controller_;
    std::unique_ptr<HttpRouter> router_;
};

// Plain-text replies keep the connection open and carry no headers, so they never echo the request
// id.
void expect_text_reply(const HttpResponse& response, int status, const std::string& text) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, text);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_FALSE(response.close_connection);
}

// The framework's error format, which ends the connection.
void expect_error_reply(const HttpResponse& response, int status, const std::string& message) {
    EXPECT_EQ(response.status, status);
    const std::string tail = "\nstacktrace:\n  - " + message + "\n";
    ASSERT_GE(response.body.size(), tail.size()) << response.body;
    EXPECT_EQ(response.body.substr(response.body.size() - tail.size()), tail) << response.body;
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.close_connection);
}

// Both sides are parsed, so whitespace and key order do not matter, e.g. 25.0 and 25.0 with other
// spacing compare equal.
void expect_json_reply(const HttpResponse& response, const std::string& json) {
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(Json::parse(response.body), Json::parse(json)) << response.body;
}

// Any header other than x-request-id fails the expectation. The result is nullopt when there are
// no headers, and the last value otherwise.
std::optional<std::string> echoed_id(const HttpResponse& response) {
    std::optional<std::string> value;
    for (const auto& [name, text] : response.headers) {
        EXPECT_EQ(name, "x-request-id");
        value = text;
    }
    return value;
}

// Request ids: accepted forms are echoed by DTO replies in the canonical form and logged so.
TEST_F(ApiControllerTest, AcceptedRequestIdsAreEchoedAndLoggedInCanonicalForm) {
    struct Case {
        std::string what;
        std::string header;
        std::optional<std::string> value;
        std::optional<std::string> canonical;
    };
    // Every accepted spelling maps to `kId`. The mixed-case header name shows the header lookup
    // ignores case.
    const Case cases[] = {
        {"absent", "x-request-id", std::nullopt, std::nullopt},
        {"canonical", "x-request-id", kId, kId},
        {"upper case", "x-request-id", "A3A4F0E2-0C3B-4A55-9D1E-2B7F8E1C2D3F", kId},
        {"without dashes", "x-request-id", "a3a4f0e20c3b4a559d1e2b7f8e1c2d3f", kId},
        {"in braces", "x-request-id", "{A3A4F0E2-0C3B-4A55-9D1E-2B7F8E1C2D3F}", kId},
        {"header name in mixed case", "X-Request-ID", "a3a4f0e20C3B4A559D1E2B7F8E1C2D3F", kId},
    };
    // Gives every case the same reply, {"level": 42}, whichever id form it sends.
    lens_->set_position(FakeLensDrv::FOCUS, CameraPosition::FC, 42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the window so that exactly one record is expected per case.
        clear();
        const HttpResponse response = send("GET", "/focus/FC", "", c.value, c.header);
        expect_json_reply(response, R"({"level": 42})");
        EXPECT_EQ(echoed_id(response), c.canonical);
        const auto logged = records();
        ASSERT_EQ(logged.size(), 1U);
        EXPECT_EQ(logged[0]["level"], "debug");
        EXPECT_EQ(logged[0]["message"], "get focus: camera_position=`FC`");
        if (c.canonical) {
            EXPECT_EQ(logged[0]["request_id"], *c.canonical);
        } else {
            EXPECT_FALSE(logged[0].contains("request_id"));
        }
    }
}

// A malformed id is a 500 in the framework's format before anything is logged or touched; its
// text appears nowhere.
TEST_F(ApiControllerTest, MalformedRequestIdsFailBeforeTheHandlerActs) {
    // Refused spellings: empty, dashes misplaced, a digit short or over, an unclosed brace,
    // leading whitespace, a non-hex character, and raw high bytes.
    const std::string values[] = {
        "",
        "a3a4f0e2-0c3b4a55-9d1e-2b7f8e1c2d3f",   // a dash missing
        "a3a4f0e20c3b-4a55-9d1e-2b7f8e1c2d3f",   // the first dash missing
        "a3a4f0e2-0c3b-4a55-9d1e-2b7f8e1c2d3",   // a digit short
        "a3a4f0e2-0c3b-4a55-9d1e-2b7f8e1c2d3f0",  // a digit over
        "{a3a4f0e2-0c3b-4a55-9d1e-2b7f8e1c2d3f",  // brace not closed
        " a3a4f0e2-0c3b-4a55-9d1e-2b7f8e1c2d3f",
        "a3a4f0e2-0c3b-4a55-9d1e-2b7f8e1c2d3g",
        "zz\xff\xfe-not-utf8",
    };
    struct Request {
        std::string method;
        std::string target;
        std::string body;
        std::vector<std::string> events;  // the device read that comes before the request id
    };
    // Only the engine and battery handlers touch their device before reading the request id, so
    // their single read is the only event allowed.
    const Request requests[] = {
        {"GET", "/aperture/FL", "", {}},
        {"PUT", "/zoom/reset/FR", "", {}},
        {"PUT", "/ir-light/absolute/FL", R"({"level": 5})", {}},
        {"PUT", "/beacon", R"({"enabled": true})", {}},
        {"PUT", "/cameras/restart", "", {}},
        {"POST", "/roof/force-reset", "", {}},
        {"GET", "/engine", "", {"engine.query"}},
        {"GET", "/battery", "", {"spi.read"}},
    };
    for (const auto& r : requests) {
        for (const auto& value : values) {
            SCOPED_TRACE(r.method + " " + r.target + " " + value);
            clear();
            const HttpResponse response = send(r.method, r.target, r.body, value);
            expect_error_reply(response, 500, "invalid uuid string");
            EXPECT_TRUE(records().empty());
            EXPECT_EQ(events_.events(), r.events);
            // The rejected text must not be reflected into the body. The empty value is skipped
            // because `find("")` always matches at 0.
            if (!value.empty()) {
                EXPECT_EQ(response.body.find(value), std::string::npos);
            }
        }
    }
    // No side effect may survive: the roof action stays NONE and nothing is stored for the beacon.
    EXPECT_EQ(power_manager_->get_roof_action(), RoofAction::NONE);
    EXPECT_EQ(state_->get<bool>("beacon.active"), std::nullopt);
}

// Only DTO replies echo the id: plain-text errors, framework errors and bodiless replies never do.
TEST_F(ApiControllerTest, OnlyDtoRepliesEchoTheRequestId) {
    // Makes the in-range zoom request further down fail in the motor instead of succeeding.
    lens_->failing = {"move_zoom"};
    const HttpResponse dto = send("PUT", "/ir-cut-filter/FL", R"({"enabled": true})", kId);
    expect_json_reply(dto, R"({"enabled": true})");
    EXPECT_EQ(echoed_id(dto), kId);

    // RR is refused because rear cameras are disabled. The 1201 zoom level is out of range, 1200
    // passes the range check but the move fails with 510, and the beacon with nothing stored gives
    // 500.
    expect_text_reply(send("GET", "/focus/RR", "", kId), 404, "Rear cameras not enabled");
    expect_text_reply(send("PUT", "/zoom/absolute/FL", R"({"level": 1201})", kId), 400,
                      "Given value out of range (0-1200)");
    expect_text_reply(send("PUT", "/zoom/absolute/FL", R"({"level": 1200})", kId), 510,
                      "Camera `FL` cannot set zoom position");
    expect_text_reply(send("GET", "/beacon", "", kId), 500, "Beacon not initialized");
    // A body missing its member is refused in the framework's format, which the id does not reach.
    expect_error_reply(send("PUT", "/aperture/absolute/FL", "{}", kId), 400, "Missing valid body member 'level'");
    const HttpResponse bodiless = send("PUT", "/cameras/restart", "", kId);
    EXPECT_EQ(bodiless.status, 200);
    EXPECT_TRUE(bodiless.body.empty());
    EXPECT_TRUE(bodiless.content_type.empty());
    EXPECT_TRUE(bodiless.headers.empty());
    // The restart switches the cameras off and then on, so "camera.on" is the last event.
    EXPECT_EQ(events_.events().back(), "camera.on");
}

// Every endpoint once, in a sequence whose devices start from known states: its one debug record,
// its device calls in order, and its reply, which echoes the id when it has a body.
TEST_F(ApiControllerTest, EveryEndpointLogsActsAndReplies) {
    struct Case {
        std::string endpoint;
        std::string method;
        std::string target;
        std::string body;
        std::string reply;  // empty: a bodiless 200
        std::string message;
        std::vector<std::string> events;
    };
    // Known starting states. Each later absolute or relative case is traced from these values, and
    // from what the earlier cases left behind.
    lens_->set_position(FakeLensDrv::APERTURE, CameraPosition::FL, 10);
    lens_->set_position(FakeLensDrv::FOCUS, CameraPosition::FR, 500);
    lens_->set_position(FakeLensDrv::ZOOM, CameraPosition::FC, 300);
    lens_->set_ir_cut(CameraPosition::FC, true);
    led_left_->intensity = 40;
    led_right_->intensity = 80;
    // 25 V is the middle of the configured 22 V to 28 V range, so the charge reported is 0.5.
    gpio::SPIReading reading{};
    reading.v28 = 25.0F;
    spi_reader_->script({reading});
    engine_->on = true;
    server_->pin_on = true;
    // Advances the power clock so the final heartbeat check compares against a time the clock
    // reached rather than its start.
    power_clock_.advance(std::chrono::seconds(5));

    const std::string level = R"({"level": %})";
    // Replaces the '%': with(level, 25) gives {"level": 25}.
    const auto with = [](std::string text, int value) { return text.replace(text.find('%'), 1, std::to_string(value)); };
    // The order matters because state carries over. Aperture FL goes 10, then 25 by a move of 15,
    // then 20, then 0 on reset. Focus FR goes 500, 600, 607, 0. Zoom FC goes 300, 1200 by a move
    // of 900, 1000, 0. The right light goes 80 minus 30 to 50. The beacon is put before it is got.
    const Case cases[] = {
        {"get_aperture", "GET", "/aperture/FL", "", with(level, 10), "get aperture: FL", {"lens.aperture(FL)"}},
        {"put_aperture_absolute", "PUT", "/aperture/absolute/FL", with(level, 25), with(level, 25),
         "put aperture absolute: camera_position=`FL`; absolute level=`25`",
         {"lens.aperture(FL)", "lens.move_aperture(FL, 15)", "lens.aperture(FL)"}},
        {"post_aperture_relative", "POST", "/aperture/relative/FL", R"({"level_delta": -5})", with(level, 20),
         "post aperture relative: camera_position=`FL`; relative level=`-5`",
         {"lens.move_aperture(FL, -5)", "lens.aperture(FL)"}},
        {"put_aperture_reset", "PUT", "/aperture/reset/FL", "", with(level, 0), "put aperture reset: camera_position=`FL`",
         {"lens.reset_aperture(FL)", "lens.aperture(FL)"}},
        {"get_engine", "GET", "/engine", "", R"({"enabled": true})", "engine get response: true", {"engine.query"}},
        {"get_battery", "GET", "/battery", "", R"({"battery_voltage": 25.0, "battery_percentage": 0.5})",
         "battery get response: 25V, 50%", {"spi.read"}},
        {"put_heartbeat", "PUT", "/heartbeat", "", "", "heartbeat received", {}},
        {"get_cameras", "GET", "/cameras", "", R"({"enabled": true})", "get cameras received", {}},
        {"put_cameras", "PUT", "/cameras", R"({"enabled": false})", R"({"enabled": false})",
         "put cameras received: false", {"camera.off"}},
        {"restart_cameras", "PUT", "/cameras/restart", "", "", "restart cameras received", {"camera.off", "camera.on"}},
        {"put_beacon", "PUT", "/beacon", R"({"enabled": true})", R"({"enabled": true})", "put beacon: enabled=`true`",
         {"beacon.on"}},
        {"get_beacon", "GET", "/beacon", "", R"({"enabled": true})", "get beacon received", {}},
        {"get_focus", "GET", "/focus/FR", "", with(level, 500), "get focus: camera_position=`FR`", {"lens.focus(FR)"}},
        {"put_focus_absolute", "PUT", "/focus/absolute/FR", with(level, 600), with(level, 600),
         "put focus absolute: camera_position=`FR`; absolute_level_request_body=`600`",
         {"lens.focus(FR)", "lens.move_focus(FR, 100)", "lens.focus(FR)"}},
        {"post_focus_relative", "POST", "/focus/relative/FR", R"({"level_delta": 7})", with(level, 607),
         "post focus relative: camera_position=`FR`; relative_level=`7`", {"lens.move_focus(FR, 7)", "lens.focus(FR)"}},
        {"put_focus_reset", "PUT", "/focus/reset/FR", "", with(level, 0),
         "handle_FocusApi_putFocusReset: camera_position=`FR`", {"lens.reset_focus(FR)", "lens.focus(FR)"}},
        {"get_ir_cut_filter", "GET", "/ir-cut-filter/FC", "", R"({"enabled": true})",
         "get ir cut filter: camera_position=`FC`", {"lens.ir_cut(FC)"}},
        {"put_ir_cut_filter", "PUT", "/ir-cut-filter/FC", R"({"enabled": false})", R"({"enabled": false})",
         "put ir cut filter: camera_position=`FC`; enabled_request_body=`false`",
         {"lens.ir_cut_off(FC)", "lens.ir_cut(FC)"}},
        {"get_ir_light", "GET", "/ir-light/FR", "", with(level, 80), "get ir light: ir_light_position=`FR`", {}},
        {"put_ir_light_absolute", "PUT", "/ir-light/absolute/FL", with(level, 200), with(level, 200),
         "put ir light absolute: ir_light_position=`FL`; absolute level=`200`", {"led_left.set_intensity(200)"}},
        {"post_ir_light_relative", "POST", "/ir-light/relative/FR", R"({"level_delta": -30})", with(level, 50),
         "post ir light relative: ir_light_position=`FR`; relative level=`-30`", {"led_right.set_intensity(50)"}},
        {"post_roof_force_reset", "POST", "/roof/force-reset", "", "", "post roof force reset", {}},
        {"get_server", "GET", "/server", "", R"({"enabled": true})", "get server", {"server.ping"}},
        {"post_server_force_reset", "POST", "/server/force-reset", "", "", "post server force reset", {}},
        {"post_roof_shutdown", "POST", "/roof/shutdown", "", "", "post roof shutdown", {}},
        // Refused by the power manager while the force reset is pending: still 200.
        {"post_roof_force_shutdown", "POST", "/roof/force-shutdown", "", "", "post roof force shutdown", {}},
        {"get_zoom", "GET", "/zoom/FC", "", with(level, 300), "get zoom: camera_position=`FC`", {"lens.zoom(FC)"}},
        {"put_zoom_absolute", "PUT", "/zoom/absolute/FC", with(level, 1200), with(level, 1200),
         "put zoom absolute: camera_position=`FC`; absolute_level=`1200`",
         {"lens.zoom(FC)", "lens.move_zoom(FC, 900)", "lens.zoom(FC)"}},
        {"post_zoom_relative", "POST", "/zoom/relative/FC", R"({"level_delta": -200})", with(level, 1000),
         "post zoom relative: camera_position=`FC`; relative_level=`-200`", {"lens.move_zoom(FC, -200)", "lens.zoom(FC)"}},
        {"put_zoom_reset", "PUT", "/zoom/reset/FC", "", with(level, 0), "put zoom reset: camera_position=`FC`",
         {"lens.reset_zoom(FC)", "lens.zoom(FC)"}},
    };
    // Compared with the declared names after the loop, so an endpoint missing from the table fails
    // the test.
    std::set<std::string> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        clear();
        const HttpResponse response = send(c.method, c.target, c.body, kId);
        if (c.reply.empty()) {
            EXPECT_EQ(response.status, 200);
            EXPECT_TRUE(response.body.empty());
            EXPECT_TRUE(response.headers.empty());
        } else {
            expect_json_reply(response, c.reply);
            EXPECT_EQ(echoed_id(response), kId);
        }
        const auto logged = records();
        ASSERT_EQ(logged.size(), 1U);
        EXPECT_EQ(logged[0]["level"], "debug");
        EXPECT_EQ(logged[0]["message"], c.message);
        EXPECT_EQ(logged[0]["request_id"], kId);
        EXPECT_EQ(events_.events(), c.events);
        covered.insert(c.endpoint);
    }
    std::set<std::string> declared;
    for (const auto& endpoint : controller_->endpoints()) declared.insert(endpoint.name);
    EXPECT_EQ(covered, declared);

    // The heartbeat, both force resets and the roof shutdown left their marks, and the beacon put
    // stored true.
    EXPECT_EQ(heartbeat_listener_->last_heartbeat(), power_clock_.now());
    const auto snapshot = power_manager_->snapshot();
    EXPECT_EQ(snapshot.server_action, ServerAction::FORCE_RESET);
    EXPECT_EQ(snapshot.roof_action, RoofAction::FORCE_RESET);
    EXPECT_EQ(snapshot.requested_roof_state, RoofState::OFF);
    EXPECT_EQ(state_->get<bool>("beacon.active"), true);
}

// The smallest valid body for each request DTO. Every body that is neither level nor level-delta
// is the boolean DTO.
std::string body_for(const Endpoint& endpoint) {
    if (!endpoint.body) return "";
    if (*endpoint.body == dto_type<OatppLevel>) return R"({"level": 1})";
    if (*endpoint.body == dto_type<OatppLevelDelta>) return R"({"level_delta": 1})";
    return R"({"enabled": true})";
}

// Only for paths that contain the camera placeholder. For any other path, `find` returns npos and
// `replace` throws.
std::string target_for(const Endpoint& endpoint, const std::string& camera) {
    std::string target = endpoint.path;
    target.replace(target.find("{camera_position}"), std::string("{camera_position}").size(), camera);
    return target;
}

// Rear cameras, while disabled, are refused by all fourteen lens endpoints before anything else:
// the request id is not read, nothing is logged, the lens is not touched.
TEST_F(ApiControllerTest, RearCamerasAreGatedOnEveryLensEndpoint) {
    std::vector<Endpoint> lens_endpoints;
    for (auto& endpoint : controller_->endpoints()) {
        if (endpoint.path_param == PathParam::CAMERA_POSITION) lens_endpoints.push_back(std::move(endpoint));
    }
    // Fourteen: four aperture, four focus and four zoom endpoints, plus the two IR-cut filter
    // endpoints.
    ASSERT_EQ(lens_endpoints.size(), 14U);
    for (const auto& endpoint : lens_endpoints) {
        for (const std::string camera : {"RL", "RR"}) {
            SCOPED_TRACE(endpoint.name + " " + camera);
            // A malformed id still gets 404, which shows the gate runs before the request id is
            // parsed.
            expect_text_reply(send(endpoint.method, target_for(endpoint, camera), body_for(endpoint), "malformed"),
                              404, "Rear cameras not enabled");
            // Also when the body lacks its member.
            if (endpoint.body) {
                // The same 404 comes back for a body without its member, so the gate also precedes
                // body checking.
                expect_text_reply(send(endpoint.method, target_for(endpoint, camera), "{}"), 404,
                                  "Rear cameras not enabled");
            }
        }
        SCOPED_TRACE(endpoint.name + " FC");
        // FC is always allowed, and the default fake state lets every lens call succeed.
        EXPECT_EQ(send(endpoint.method, target_for(endpoint, "FC"), body_for(endpoint)).status, 200);
    }
    // The rear requests logged nothing, and no device call names a camera beginning with R.
    EXPECT_EQ(records().size(), 14U);  // the FC requests only
    for (const auto& event : events_.events()) EXPECT_EQ(event.find("(R"), std::string::npos) << event;

    // Rebuilds the controller with rear cameras enabled, so the same endpoints now reach RR and
    // echo the id.
    build(true);
    clear();
    for (const auto& endpoint : lens_endpoints) {
        SCOPED_TRACE(endpoint.name + " RR enabled");
        EXPECT_EQ(echoed_id(send(endpoint.method, target_for(endpoint, "RR"), body_for(endpoint), kId)), kId);
    }
    EXPECT_EQ(records().size(), 14U);
}

// Absolute levels: both bounds are accepted, one step beyond is refused with the exact text after
// the log record and without any device call.
TEST_F(ApiControllerTest, AbsoluteLevelsAreRangeChecked) {
    struct Case {
        std::string target;
        std::int64_t level;
        int status;
        std::string text;  // the refusal
    };
    const std::string aperture = "Aperture level out of range";
    // Ranges covered: aperture 0..100, focus 0..2800, zoom 0..1200, IR light 0..255. Only aperture
    // uses its own refusal text.
    const Case cases[] = {
        {"/aperture/absolute/FL", 0, 200, ""},
        {"/aperture/absolute/FL", 100, 200, ""},
        {"/aperture/absolute/FL", -1, 400, aperture},
        {"/aperture/absolute/FL", 101, 400, aperture},
        {"/aperture/absolute/FL", kIntMin, 400, aperture},
        {"/focus/absolute/FR", 0, 200, ""},
        {"/focus/absolute/FR", 2800, 200, ""},
        {"/focus/absolute/FR", -1, 400, "Given value out of range (0-2800)"},
        {"/focus/absolute/FR", 2801, 400, "Given value out of range (0-2800)"},
        {"/focus/absolute/FR", kIntMax, 400, "Given value out of range (0-2800)"},
        {"/zoom/absolute/FC", 0, 200, ""},
        {"/zoom/absolute/FC", 1200, 200, ""},
        {"/zoom/absolute/FC", -1, 400, "Given value out of range (0-1200)"},
        {"/zoom/absolute/FC", 1201, 400, "Given value out of range (0-1200)"},
        {"/ir-light/absolute/FL", 0, 200, ""},
        {"/ir-light/absolute/FL", 255, 200, ""},
        {"/ir-light/absolute/FR", -1, 400, "Given value out of range (0-255)"},
        {"/ir-light/absolute/FR", 256, 400, "Given value out of range (0-255)"},
        {"/ir-light/absolute/FR", kIntMin, 400, "Given value out of range (0-255)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.level));
        clear();
        // Doubled braces are literal in fmt: a level of 5 gives {"level": 5}.
        const HttpResponse response = send("PUT", c.target, fmt::format(R"({{"level": {}}})", c.level), kId);
        // One record even for refusals, because the request is logged before its range is checked.
        EXPECT_EQ(messages().size(), 1U);
        if (c.status == 200) {
            expect_json_reply(response, fmt::format(R"({{"level": {}}})", c.level));
            EXPECT_FALSE(events_.events().empty());
        } else {
            expect_text_reply(response, c.status, c.text);
            EXPECT_TRUE(events_.events().empty());
        }
    }
}

// An absolute request is a relative move by the difference, computed without overflow, and the
// reply is the position read back.
TEST_F(ApiControllerTest, AbsoluteRequestsMoveByTheDifferenceAndReadBack) {
    struct Case {
        std::string what;
        int current;
        int level;
        std::pair<int, int> limits;
        std::string move;
        int reached;
    };
    // "up": 500 to 700 moves by 200. "difference beyond int": 2800 minus kIntMin does not fit an
    // int, so the move is kIntMax, and the fake lands at kIntMin + kIntMax = -1. "stopped short":
    // the reply is the read-back 2000, not the requested 2800.
    const Case cases[] = {
        {"up", 500, 700, {kIntMin, kIntMax}, "lens.move_focus(FR, 200)", 700},
        {"down", 700, 0, {kIntMin, kIntMax}, "lens.move_focus(FR, -700)", 0},
        {"in place", 300, 300, {kIntMin, kIntMax}, "lens.move_focus(FR, 0)", 300},
        {"stopped short", 0, 2800, {0, 2000}, "lens.move_focus(FR, 2800)", 2000},
        {"difference beyond int", kIntMin, 2800, {kIntMin, kIntMax}, "lens.move_focus(FR, 2147483647)", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        // `limits` persists between cases, so every case sets its own.
        lens_->limits = c.limits;
        lens_->set_position(FakeLensDrv::FOCUS, CameraPosition::FR, c.current);
        const HttpResponse response = send("PUT", "/focus/absolute/FR", fmt::format(R"({{"level": {}}})", c.level));
        expect_json_reply(response, fmt::format(R"({{"level": {}}})", c.reached));
        EXPECT_EQ(events_.events(), (std::vector<std::string>{"lens.focus(FR)", c.move, "lens.focus(FR)"}));
        EXPECT_EQ(messages(), std::vector<std::string>{fmt::format(
                                  "put focus absolute: camera_position=`FR`; absolute_level_request_body=`{}`", c.level)});
    }
}

// Relative deltas go to the driver unchanged; the reply is where it got to.
TEST_F(ApiControllerTest, RelativeRequestsPassTheDeltaUnchanged) {
    // From 100, a delta of -5000 clamps to 0 and a delta of kIntMax clamps to 1200 in the fake,
    // while the driver receives both deltas as sent.
    lens_->limits = {0, 1200};
    lens_->set_position(FakeLensDrv::ZOOM, CameraPosition::FL, 100);
    expect_json_reply(send("POST", "/zoom/relative/FL", R"({"level_delta": -5000})"), R"({"level": 0})");
    expect_json_reply(send("POST", "/zoom/relative/FL", R"({"level_delta": 2147483647})"), R"({"level": 1200})");
    EXPECT_EQ(events_.events(),
              (std::vector<std::string>{"lens.move_zoom(FL, -5000)", "lens.zoom(FL)", "lens.move_zoom(FL, 2147483647)",
                                        "lens.zoom(FL)"}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"post zoom relative: camera_position=`FL`; relative_level=`-5000`",
                                                    "post zoom relative: camera_position=`FL`; relative_level=`2147483647`"}));
}

// A failed move, reset or filter switch is a 510 with the motor's text and no read-back.
TEST_F(ApiControllerTest, FailedLensOperationsAre510) {
    struct Case {
        std::string failing;
        std::string method;
        std::string target;
        std::string body;
        std::string text;
    };
    // Aperture failures use their own wording, while focus, zoom and the IR-cut filter name the
    // camera.
    const Case cases[] = {
        {"move_aperture", "PUT", "/aperture/absolute/FL", R"({"level": 10})", "Failed to set aperture position"},
        {"move_aperture", "POST", "/aperture/relative/FL", R"({"level_delta": 10})", "Failed to set aperture position"},
        {"reset_aperture", "PUT", "/aperture/reset/FL", "", "Failed to reset aperture position"},
        {"move_focus", "PUT", "/focus/absolute/FR", R"({"level": 10})", "Camera `FR` cannot set focus position"},
        {"move_focus", "POST", "/focus/relative/FR", R"({"level_delta": 10})", "Camera `FR` cannot set focus position"},
        {"reset_focus", "PUT", "/focus/reset/FR", "", "Camera `FR` cannot reset focus position"},
        {"move_zoom", "PUT", "/zoom/absolute/FC", R"({"level": 10})", "Camera `FC` cannot set zoom position"},
        {"move_zoom", "POST", "/zoom/relative/FC", R"({"level_delta": -10})", "Camera `FC` cannot set zoom position"},
        {"reset_zoom", "PUT", "/zoom/reset/FC", "", "Camera `FC` cannot reset zoom position"},
        {"ir_cut_on", "PUT", "/ir-cut-filter/FC", R"({"enabled": true})", "IR-cut `FC` filter cannot be set"},
        {"ir_cut_off", "PUT", "/ir-cut-filter/FL", R"({"enabled": false})", "IR-cut `FL` filter cannot be set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        clear();
        // Replaced per case, so only the operation under test fails.
        lens_->failing = {c.failing};
        expect_text_reply(send(c.method, c.target, c.body, kId), 510, c.text);
        const auto events = events_.events();
        ASSERT_FALSE(events.empty());
        // The last event is the failing call itself ("lens." plus name plus "("), which shows no
        // read-back followed it.
        EXPECT_EQ(events.back().substr(0, 5 + c.failing.size() + 1), "lens." + c.failing + "(");
        EXPECT_EQ(messages().size(), 1U);
    }
}

// An absent or null integer member is refused in the framework's format before anything is logged
// or moved; an absent boolean counts as false.
TEST_F(ApiControllerTest, BodiesWithoutTheirMember) {
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        std::string member;
    };
    // Refused bodies: member absent, member null, the member spelled with a different case, and a
    // body carrying the other DTO's member.
    const Case refused[] = {
        {"PUT", "/aperture/absolute/FL", "{}", "level"},
        {"PUT", "/focus/absolute/FR", R"({"level": null})", "level"},
        {"PUT", "/zoom/absolute/FC", R"({"Level": 5})", "level"},
        {"POST", "/aperture/relative/FL", "{}", "level_delta"},
        {"POST", "/focus/relative/FL", R"({"level_delta": null})", "level_delta"},
        {"POST", "/zoom/relative/FL", R"({"level": 5})", "level_delta"},
        {"PUT", "/ir-light/absolute/FR", "{}", "level"},
        {"POST", "/ir-light/relative/FL", R"({"level_delta": null})", "level_delta"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.target + " " + c.body);
        clear();
        expect_error_reply(send(c.method, c.target, c.body, kId), 400,
                           "Missing valid body member '" + c.member + "'");
        // Neither a record nor a device call happens before the refusal.
        EXPECT_TRUE(records().empty());
        EXPECT_TRUE(events_.events().empty());
    }

    clear();
    // The filter starts on, so the empty body's false produces an ir_cut_off call. The cameras'
    // null likewise switches them off.
    lens_->set_ir_cut(CameraPosition::FR, true);
    expect_json_reply(send("PUT", "/ir-cut-filter/FR", "{}"), R"({"enabled": false})");
    expect_json_reply(send("PUT", "/cameras", R"({"enabled": null})"), R"({"enabled": false})");
    // The beacon's reply is the request's member itself.
    expect_json_reply(send("PUT", "/beacon", "{}"), R"({"enabled": null})");
    EXPECT_EQ(events_.events(),
              (std::vector<std::string>{"lens.ir_cut_off(FR)", "lens.ir_cut(FR)", "camera.off", "beacon.off"}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"put ir cut filter: camera_position=`FR`; enabled_request_body=`false`",
                                                    "put cameras received: false", "put beacon: enabled=`false`"}));
    // The beacon's missing member was stored as false.
    EXPECT_EQ(state_->get<bool>("beacon.active"), false);
}

// Relative IR-light changes are summed in 64 bits and clamped to 0..255; FL is the left light.
TEST_F(ApiControllerTest, RelativeIrLightChangesAreClamped) {
    struct Case {
        std::string light;
        int current;
        int delta;
        int written;
    };
    // 100 - 1000 = -900 clamps to 0. 100 + kIntMax is summed in 64 bits and clamps to 255 without
    // wrapping. 0 + kIntMin clamps to 0.
    const Case cases[] = {
        {"FL", 100, -1000, 0},     {"FL", 100, 1000, 255}, {"FL", 100, kIntMax, 255}, {"FR", 255, kIntMax, 255},
        {"FR", 0, kIntMin, 0},     {"FR", 100, 0, 100},    {"FL", 100, 5, 105},       {"FR", 10, -10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.light + " " + std::to_string(c.current) + " " + std::to_string(c.delta));
        auto& led = c.light == "FL" ? led_left_ : led_right_;
        // Every current value here fits 0..255, so the narrowing keeps it unchanged.
        led->intensity = static_cast<uint8_t>(c.current);
        clear();
        const HttpResponse response =
            send("POST", "/ir-light/relative/" + c.light, fmt::format(R"({{"level_delta": {}}})", c.delta));
        expect_json_reply(response, fmt::format(R"({{"level": {}}})", c.written));
        const std::string name = c.light == "FL" ? "led_left" : "led_right";
        // A single write of the clamped value; reading the light's intensity adds no event.
        EXPECT_EQ(events_.events(), std::vector<std::string>{fmt::format("{}.set_intensity({})", name, c.written)});
        EXPECT_EQ(messages(), std::vector<std::string>{fmt::format(
                                  "post ir light relative: ir_light_position=`{}`; relative level=`{}`", c.light, c.delta)});
    }
}

// The charge is the fraction of the configured range (22 V to 28 V), clamped; the voltage is not.
TEST_F(ApiControllerTest, BatteryChargeIsAClampedFraction) {
    struct Case {
        float voltage;
        std::string reply;
        std::string message;
    };
    // Charge = (v - 22) / (28 - 22). 25 V gives 3/6 = 0.5, 23.5 V gives 1.5/6 = 0.25, 12 V clamps
    // to 0 and 31 V clamps to 1. The log drops trailing zeros and shows a percentage.
    const Case cases[] = {
        {25.0F, R"({"battery_voltage": 25.0, "battery_percentage": 0.5})", "battery get response: 25V, 50%"},
        {23.5F, R"({"battery_voltage": 23.5, "battery_percentage": 0.25})", "battery get response: 23.5V, 25%"},
        {22.0F, R"({"battery_voltage": 22.0, "battery_percentage": 0.0})", "battery get response: 22V, 0%"},
        {12.0F, R"({"battery_voltage": 12.0, "battery_percentage": 0.0})", "battery get response: 12V, 0%"},
        {28.0F, R"({"battery_voltage": 28.0, "battery_percentage": 1.0})", "battery get response: 28V, 100%"},
        {31.0F, R"({"battery_voltage": 31.0, "battery_percentage": 1.0})", "battery get response: 31V, 100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        clear();
        gpio::SPIReading reading{};
        reading.v28 = c.voltage;
        spi_reader_->script({reading});
        const HttpResponse response = send("GET", "/battery", "", kId);
        expect_json_reply(response, c.reply);
        EXPECT_EQ(echoed_id(response), kId);
        EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    }
}

// The beacon's state is the stored value, which outlives the service.
TEST_F(ApiControllerTest, BeaconStateComesFromTheStatusFile) {
    // Nothing is stored yet, so reading the beacon is an error rather than false.
    expect_text_reply(send("GET", "/beacon", "", kId), 500, "Beacon not initialized");
    const HttpResponse put = send("PUT", "/beacon", R"({"enabled": true})", kId);
    expect_json_reply(put, R"({"enabled": true})");
    EXPECT_EQ(echoed_id(put), kId);
    EXPECT_TRUE(beacon_->lit);
    expect_json_reply(send("GET", "/beacon"), R"({"enabled": true})");
    EXPECT_EQ(messages(), (std::vector<std::string>{"get beacon received", "put beacon: enabled=`true`",
                                                    "get beacon received"}));

    // A restart: a new status file object and controller over the same file.
    state_ = std::make_shared<State>(dir_ / "state.json");
    build(false);
    expect_json_reply(send("GET", "/beacon"), R"({"enabled": true})");

    struct Case {
        std::string file;
        int status;
        std::string reply;
    };
    // The string "false" reads as false. An unparseable value and a missing key both give the
    // not-initialised error.
    const Case cases[] = {
        {R"({"beacon": {"active": "false"}})", 200, R"({"enabled": false})"},
        {R"({"beacon": {"active": "maybe"}})", 500, "Beacon not initialized"},
        {R"({"beacon": {"on": "true"}})", 500, "Beacon not initialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A separate file, so the real state.json is left as it was.
        testing::write_file(dir_ / "written.json", c.file);
        state_ = std::make_shared<State>(dir_ / "written.json");
        build(false);
        const HttpResponse response = send("GET", "/beacon", "", kId);
        if (c.status == 200) {
            expect_json_reply(response, c.reply);
        } else {
            expect_text_reply(response, c.status, c.reply);
        }
    }
    // Only the single put switched the lamp; every beacon read came from the store.
    EXPECT_EQ(events_.events(), std::vector<std::string>{"beacon.on"});
}

// A store that fails on a full disk: the reply and the error log say which file and why, and the lamp goes
// back to the value last stored, so that lamp, reply and file agree. A failed switch back is logged too.
TEST_F(ApiControllerTest, FailedBeaconStoreSwitchesTheLampBack) {
    const auto path = dir_ / "state.json";
    const auto temp = dir_ / "state.json.temp";
    // The store writes through a ".temp" file beside state.json, and the error names that file's
    // absolute path.
    const std::string failure =
        "Unable to write `" + std::filesystem::absolute(temp).string() + "`: No space left on device";
    struct Case {
        std::string what;
        std::optional<bool> stored;  // before the request
        bool requested;
        std::vector<std::string> events;
        bool lit;  // afterwards
        bool switch_back_fails;
    };
    // The lamp is switched to the request, then back to the last stored value when one differs.
    // Nothing stored counts as off. With off stored and off requested, no switch back is needed.
    const Case cases[] = {
        {"nothing stored", std::nullopt, true, {"beacon.on", "beacon.off"}, false, false},
        {"on stored", true, false, {"beacon.off", "beacon.on"}, true, false},
        {"off stored", false, false, {"beacon.off"}, false, false},
        {"switch back fails", true, false, {"beacon.off", "beacon.on"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Failures injected by an earlier case are removed.
        events_.clear_failures();
        // Each case starts with no file, then stores its own starting value before the controller
        // is built.
        std::filesystem::remove(path);
        state_ = std::make_shared<State>(path);
        if (c.stored) state_->set("beacon.active", *c.stored);
        build(false);
        const std::string before = testing::read_file(path);
        // With the temp path a symlink to /dev/full, the write fails with "No space left on
        // device".
        std::filesystem::create_symlink("/dev/full", temp);
        // Makes the switch back fail, so the lamp stays off.
        if (c.switch_back_fails) events_.fail("beacon.on");
        clear();

        const HttpResponse response =
            send("PUT", "/beacon", c.requested ? R"({"enabled": true})" : R"({"enabled": false})", kId);

        expect_error_reply(response, 500, failure);
        EXPECT_EQ(events_.events(), c.events);
        EXPECT_EQ(beacon_->lit.load(), c.lit);
        // The failed store removes the temp symlink and leaves the real file and the stored value
        // untouched.
        EXPECT_FALSE(std::filesystem::is_symlink(temp));
        EXPECT_EQ(testing::read_file(path), before);
        EXPECT_EQ(state_->get<bool>("beacon.active"), c.stored);

        // Every error record carries the request id. The failed switch back is logged before the
        // request's own failure.
        std::vector<std::string> errors;
        for (const auto& record : records()) {
            if (record.at("level") != "error") continue;
            EXPECT_EQ(record.at("request_id"), kId);
            errors.push_back(record.at("message"));
        }
        std::vector<std::string> expected;
        if (c.switch_back_fails) expected.push_back("Cannot switch the beacon back to `true`: beacon.on failed");
        expected.push_back("PUT /beacon failed: " + failure);
        EXPECT_EQ(errors, expected);
    }
}

// Once the service's stop is requested, no request begins its device action: each is answered 503 in the
// framework's format.
TEST_F(ApiControllerTest, RequestsAfterTheStopAre503AndTouchNothing) {
    // The stop comes before any request, so every handler refuses at its first check.
    stop_.request_stop();
    clear();
    const struct {
        const char* method;
        const char* target;
        const char* body;
    } kCases[] = {
        {"PUT", "/cameras/restart", ""},
        {"PUT", "/cameras", R"({"enabled": false})"},
        {"PUT", "/beacon", R"({"enabled": true})"},
        {"PUT", "/focus/absolute/FL", R"({"level": 10})"},
        {"PUT", "/ir-light/absolute/FR", R"({"level": 40})"},
        {"POST", "/roof/force-reset", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        expect_error_reply(send(c.method, c.target, c.body), 503, "Service is stopping");
    }
    // No device was called and no roof action was queued.
    EXPECT_TRUE(events_.events().empty());
    EXPECT_EQ(power_manager_->get_roof_action(), RoofAction::NONE);
}

// A request that waits for its device's lock when the stop comes does not begin once it has the lock: the
// request acting completes, the queued one is answered 503 and its device sees no call.
TEST_F(ApiControllerTest, RequestQueuedBehindAnotherWhenTheStopComesTouchesNothing) {
    // Only the first switch blocks. The counter lets any later switch pass straight through.
    std::atomic<int> switches{0};
    std::latch entered(1);
    std::latch release(1);
    // The hook runs inside the beacon switch, so the first request parks while holding the
    // beacon's lock.
    beacon_->switched = [&] {
        if (switches++ > 0) return;
        entered.count_down();
        release.wait();
    };
    clear();
    auto first = std::async(std::launch::async, [&] { return send("PUT", "/beacon", R"({"enabled": true})"); });
    // Waits until the first request is inside the device before the second one starts.
    entered.wait();
    auto second = std::async(std::launch::async, [&] { return send("PUT", "/beacon", R"({"enabled": false})"); });
    // Once logged, the second request is past the handler's own stop check and queues for the beacon's lock.
    const bool queued = testing::eventually([&] { return messages().size() == 2; });
    // The stop is requested while the second request waits for the lock; only then is the first
    // released.
    stop_.request_stop();
    release.count_down();
    // Checked after the release, so a failure cannot leave the first thread blocked.
    ASSERT_TRUE(queued);

    expect_json_reply(first.get(), R"({"enabled": true})");
    expect_error_reply(second.get(), 503, "Service is stopping");
    EXPECT_EQ(messages(), (std::vector<std::string>{"put beacon: enabled=`true`", "put beacon: enabled=`false`"}));
    // The second request reached no device and did not overwrite the stored true.
    EXPECT_EQ(events_.events(), std::vector<std::string>{"beacon.on"});
    EXPECT_EQ(state_->get<bool>("beacon.active"), true);
}

// Concurrent absolute requests on one camera end at one of the requested levels, never their sum.
TEST_F(ApiControllerTest, ConcurrentAbsoluteMovesDoNotAddUp) {
    // Repeated so that an interleaving the scheduler seldom picks still has a chance to occur.
    for (int round = 0; round < 100; ++round) {
        lens_->set_position(FakeLensDrv::APERTURE, CameraPosition::FL, 0);
        std::latch start(2);
        // The latch starts both requests together.
        const auto request = [&](int level) {
            start.arrive_and_wait();
            EXPECT_EQ(send("PUT", "/aperture/absolute/FL", fmt::format(R"({{"level": {}}})", level)).status, 200);
        };
        {
            std::jthread first(request, 30);
            std::jthread second(request, 70);
        }
        const int reached = lens_->position(FakeLensDrv::APERTURE, CameraPosition::FL);
        // Without serialisation, both requests could read 0 and move by 30 and by 70, ending at
        // 100.
        ASSERT_TRUE(reached == 30 || reached == 70) << "round " << round << ": " << reached;
    }
}

// Notices device calls of two concurrent requests that overlap. A call waits, for a while, for a call of
// the other request to arrive as long as both requests run; so a request that holds no lock across its
// calls lets the other one in at once, and one that does makes it wait outside until it has finished.
class OverlapWatch {
public:
    // Before the two requests start.
    void arm() {
        // Both requests count as running until each calls `finished`.
        std::lock_guard lock(mutex_);
        running_ = 2;
        overlapped_ = false;
    }
    // During each device call.
    void call() {
        std::unique_lock lock(mutex_);
        // Another call still active means two device calls overlap.
        if (active_ > 0) overlapped_ = true;
        ++active_;
        changed_.notify_all();
        // Waits up to `kWindow` for a call of the other request to arrive, or for a request to
        // finish. Without this pause, calls that are not serialised would seldom overlap.
        changed_.wait_for(lock, kWindow, [&] { return active_ > 1 || running_ < 2; });
        --active_;
        changed_.notify_all();
    }
    // When a request has been answered.
    void finished() {
        // Releases a waiting call at once when the other request is done, so serialised requests
        // do not each wait out the whole window.
        std::lock_guard lock(mutex_);
        --running_;
        changed_.notify_all();
    }
    bool overlapped() const {
        std::lock_guard lock(mutex_);
        return overlapped_;
    }

private:
    // Upper bound on each call's wait, which also bounds how long a case can take.
    static constexpr std::chrono::milliseconds kWindow{200};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    int active_ = 0;
    bool overlapped_ = false;
};

// Two requests that change one camera, one light or the beacon run one after the other: a relative move
// and a reset with their read-back, an IR-cut switch and an absolute IR-light change with their read-back,
// a beacon switch with its store.
TEST_F(ApiControllerTest, ConcurrentChangesOfOneDeviceDoNotOverlap) {
    struct Case {
        std::string method;
        std::string target;
        std::string first_body;
        std::string second_body;
    };
    const Case cases[] = {
        {"POST", "/aperture/relative/FL", R"({"level_delta": 5})", R"({"level_delta": -3})"},
        {"PUT", "/zoom/reset/FC", "", ""},
        {"PUT", "/ir-cut-filter/FL", R"({"enabled": true})", R"({"enabled": false})"},
        {"PUT", "/ir-light/absolute/FR", R"({"level": 10})", R"({"level": 20})"},
        {"PUT", "/beacon", R"({"enabled": true})", R"({"enabled": false})"},
    };
    OverlapWatch watch;
    // The lens, the right light and the beacon all report into one watch.
    lens_->called = [&] { watch.call(); };
    led_right_->called = [&] { watch.call(); };
    beacon_->switched = [&] { watch.call(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Re-armed for each case, so an overlap from one case cannot carry into the next.
        watch.arm();
        std::latch start(2);
        const auto request = [&](const std::string& body) {
            start.arrive_and_wait();
            EXPECT_EQ(send(c.method, c.target, body).status, 200);
            // Marks this request done only after its reply, so the other request's call stops
            // waiting.
            watch.finished();
        };
        {
            std::jthread first(request, c.first_body);
            std::jthread second(request, c.second_body);
        }
        EXPECT_FALSE(watch.overlapped());
    }
    // The stored beacon state is the switch's last.
    EXPECT_EQ(state_->get<bool>("beacon.active"), beacon_->lit.load());
}

// Concurrent relative changes of one light lose none of the steps.
TEST_F(ApiControllerTest, ConcurrentRelativeIrLightChangesAllCount) {
    constexpr int kThreads = 4;
    // If any update were lost, the final intensity would be below 240.
    constexpr int kRequests = 60;  // 240 in all: below the 255 clamp
    std::latch start(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < kRequests; ++i) {
                    EXPECT_EQ(send("POST", "/ir-light/relative/FR", R"({"level_delta": 1})").status, 200);
                }
            });
        }
    }
    // Every request counted, and the left light was never touched.
    EXPECT_EQ(led_right_->intensity.load(), kThreads * kRequests);
    EXPECT_EQ(led_left_->intensity.load(), 0);
}

// Start-up errors of the configuration.
TEST_F(ApiControllerTest, RefusesABatteryRangeThatIsEmptyOrNotANumber) {
    // 22.0 equals the minimum, 21.9 is below it, and NaN fails any comparison, so each one breaks
    // `battery_max_ > battery_min_`.
    for (const std::string max : {"22.0", "21.9", ".nan"}) {
        SCOPED_TRACE(max);
        config_["battery"]["max"] = YAML::Load(max);
        // Reported even when a later key is missing.
        config_["camera"].remove("rear_cameras_enabled");
        try {
            ApiController controller(params(), mappers_);
            ADD_FAILURE();
        } catch (const ConfigError& error) {
            const std::string_view text = error.what();
            // The message names the key and the source position of the failed condition, and ends
            // with the condition's text.
            EXPECT_TRUE(text.starts_with("battery.max: Condition failed at ")) << text;
            EXPECT_NE(text.find("src/api/api_controller.cpp:"), std::string::npos) << text;
            EXPECT_TRUE(text.ends_with(": `battery_max_ > battery_min_`")) << text;
        }
    }
    // With the battery valid again, the missing rear-camera key surfaces as a YAML error.
    config_["battery"]["max"] = 28.0;
    EXPECT_THROW((ApiController{params(), mappers_}), YAML::Exception);
    config_["camera"]["rear_cameras_enabled"] = true;
    EXPECT_NO_THROW((ApiController{params(), mappers_}));
    // A non-numeric focus maximum fails as a YAML conversion error.
    config_["focus"]["pos_max"] = "far";
    EXPECT_THROW((ApiController{params(), mappers_}), YAML::Exception);
}

}  // namespace
}  // namespace vantaro::control_unit
