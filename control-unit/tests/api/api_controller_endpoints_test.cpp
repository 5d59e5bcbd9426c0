/*
 * Checks the controller's declared endpoints, in order and field by field, against a fixed table,
 * and checks that a router accepts all of them. It then renders the API document, validates it
 * with swagger-cli from the tools directory, and inspects each operation in the parsed JSON. The
 * controller is built with null devices because only its declarations are read.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "api/api_controller.hpp"
#include "api/api_document.hpp"
#include "http/http_router.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using Json = nlohmann::json;

// One expected endpoint. The fields mirror those of the declared `Endpoint` that the first test
// compares.
struct Row {
    std::string name;
    std::string method;
    std::string path;
    PathParam path_param;
    std::optional<DtoType> body;
    std::optional<DtoType> reply;
    std::string summary;
    std::string tag;
};

constexpr auto kCamera = PathParam::CAMERA_POSITION;
constexpr auto kIrLight = PathParam::IR_LIGHT_POSITION;
constexpr auto kNone = PathParam::NONE;
// An empty optional means no request body or no reply body.
const std::optional<DtoType> kNoDto;
const std::optional<DtoType> kLevel = dto_type<OatppLevel>;
const std::optional<DtoType> kDelta = dto_type<OatppLevelDelta>;
const std::optional<DtoType> kEnabled = dto_type<OatppEnabled>;
const std::optional<DtoType> kBattery = dto_type<OatppBattery>;

// The published API, in registration order.
const Row kRows[] = {
    {"get_aperture", "GET", "/aperture/{camera_position}", kCamera, kNoDto, kLevel, "Aperture getter", "Aperture"},
    {"put_aperture_absolute", "PUT", "/aperture/absolute/{camera_position}", kCamera, kLevel, kLevel,
     "Aperture absolute setter", "Aperture"},
    {"post_aperture_relative", "POST", "/aperture/relative/{camera_position}", kCamera, kDelta, kLevel,
     "Aperture relative setter", "Aperture"},
    {"put_aperture_reset", "PUT", "/aperture/reset/{camera_position}", kCamera, kNoDto, kLevel, "Aperture reset",
     "Aperture"},
    {"get_engine", "GET", "/engine", kNone, kNoDto, kEnabled, "Engine state getter", "Engine"},
    {"get_battery", "GET", "/battery", kNone, kNoDto, kBattery, "Battery voltage and charge percentage", "Battery"},
    {"put_heartbeat", "PUT", "/heartbeat", kNone, kNoDto, kNoDto, "Heartbeat endpoint", "Heartbeat"},
    {"get_cameras", "GET", "/cameras", kNone, kNoDto, kEnabled, "Camera getter", "Camera"},
    {"put_cameras", "PUT", "/cameras", kNone, kEnabled, kEnabled, "Camera setter", "Camera"},
    {"restart_cameras", "PUT", "/cameras/restart", kNone, kNoDto, kNoDto, "Camera restart", "Camera"},
    {"get_beacon", "GET", "/beacon", kNone, kNoDto, kEnabled, "Beacon getter", "Beacon"},
    {"put_beacon", "PUT", "/beacon", kNone, kEnabled, kEnabled, "Beacon setter", "Beacon"},
    {"get_focus", "GET", "/focus/{camera_position}", kCamera, kNoDto, kLevel, "Focus getter", "Focus"},
    {"put_focus_absolute", "PUT", "/focus/absolute/{camera_position}", kCamera, kLevel, kLevel,
     "Focus absolute setter", "Focus"},
    {"post_focus_relative", "POST", "/focus/relative/{camera_position}", kCamera, kDelta, kLevel,
     "Focus relative setter", "Focus"},
    {"put_focus_reset", "PUT", "/focus/reset/{camera_position}", kCamera, kNoDto, kLevel, "Focus reset", "Focus"},
    {"get_ir_cut_filter", "GET", "/ir-cut-filter/{camera_position}", kCamera, kNoDto, kEnabled,
     "IR-Cut Filter getter", "Infrared"},
    {"put_ir_cut_filter", "PUT", "/ir-cut-filter/{camera_position}", kCamera, kEnabled, kEnabled,
     "IR-Cut Filter setter", "Infrared"},
    {"get_ir_light", "GET", "/ir-light/{ir_light_position}", kIrLight, kNoDto, kLevel, "IR-Light getter", "Infrared"},
    {"put_ir_light_absolute", "PUT", "/ir-light/absolute/{ir_light_position}", kIrLight, kLevel, kLevel,
     "IR-Light absolute setter", "Infrared"},
    {"post_ir_light_relative", "POST", "/ir-light/relative/{ir_light_position}", kIrLight, kDelta, kLevel,
     "IR-Light relative setter", "Infrared"},
    {"post_roof_force_reset", "POST", "/roof/force-reset", kNone, kNoDto, kNoDto, "Roof force reset", "Roof"},
    {"get_server", "GET", "/server", kNone, kNoDto, kEnabled, "Server state getter", "Server"},
    {"post_server_force_reset", "POST", "/server/force-reset", kNone, kNoDto, kNoDto, "Server force reset", "Server"},
    {"post_roof_shutdown", "POST", "/roof/shutdown", kNone, kNoDto, kNoDto, "Roof shutdown", "Roof"},
    {"post_roof_force_shutdown", "POST", "/roof/force-shutdown", kNone, kNoDto, kNoDto, "Roof force shutdown",
     "Roof"},
    {"get_zoom", "GET", "/zoom/{camera_position}", kCamera, kNoDto, kLevel, "Zoom level getter", "Zoom"},
    {"put_zoom_absolute", "PUT", "/zoom/absolute/{camera_position}", kCamera, kLevel, kLevel,
     "Zoom absolute level setter", "Zoom"},
    {"post_zoom_relative", "POST", "/zoom/relative/{camera_position}", kCamera, kDelta, kLevel,
     "Zoom relative level setter", "Zoom"},
    {"put_zoom_reset", "PUT", "/zoom/reset/{camera_position}", kCamera, kNoDto, kLevel, "Zoom reset", "Zoom"},
};

// Only the declarations are looked at: the controller has no devices.
class ApiControllerEndpointsTest : public ::testing::Test {
protected:
    // The config is read from the source tree's config.yaml. Every device pointer is null, which
    // holds up only while no handler is invoked.
    ApiControllerEndpointsTest()
        : config_(YAML::LoadFile(CONTROL_UNIT_SOURCE_DIR "/config/config.yaml")),
          controller_(ApiController::ApiControllerParams{.lens_drv = nullptr,
                                                         .spi_reader = nullptr,
                                                         .power_manager = nullptr,
                                                         .heartbeat_listener = nullptr,
                                                         .led_left = nullptr,
                                                         .led_right = nullptr,
                                                         .beacon = nullptr,
                                                         .camera_power = nullptr,
                                                         .state = nullptr,
                                                         .config = config_},
                      create_content_mappers()) {}

    // Declared before `controller_`, so it is initialised first and is ready when the controller
    // reads it in the constructor.
    YAML::Node config_;
    ApiController controller_;
};

TEST_F(ApiControllerEndpointsTest, DeclaresTheThirtyEndpointsInOrder) {
    const auto endpoints = controller_.endpoints();
    // Asserting the size first keeps `kRows[i]` in range inside the loop.
    ASSERT_EQ(endpoints.size(), std::size(kRows));
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& endpoint = endpoints[i];
        const auto& row = kRows[i];
        // Names the row in every failure inside this iteration.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(endpoint.name, row.name);
        EXPECT_EQ(endpoint.method, row.method);
        EXPECT_EQ(endpoint.path, row.path);
        EXPECT_EQ(endpoint.path_param, row.path_param);
        EXPECT_EQ(endpoint.body, row.body);
        EXPECT_EQ(endpoint.reply, row.reply);
        EXPECT_EQ(endpoint.summary, row.summary);
        EXPECT_EQ(endpoint.tag, row.tag);
        // A declared endpoint must have a callable handler.
        EXPECT_TRUE(endpoint.handler);
    }
    // Each method and path once: the router takes them all.
    HttpRouter router;
    // `endpoint_routes` turns the declarations into routes using the content mappers, and `add`
    // receives all thirty at once.
    EXPECT_NO_THROW(router.add(endpoint_routes(endpoints, create_content_mappers())));
}

TEST_F(ApiControllerEndpointsTest, TheDocumentDescribesTheThirtyOperationsAndValidates) {
    const auto info = create_document_info(8000);
    const std::string text = make_api_document(*info, controller_.endpoints());

    // The document is written to a temporary file, and swagger-cli runs with that directory as its
    // working directory.
    testing::TempDir dir;
    const auto path = dir / "oas-3.0.0.json";
    testing::write_file(path, text);
    const auto result = testing::run_process(
        {CONTROL_UNIT_TOOLS_DIR "/node_modules/.bin/swagger-cli", "validate", path.string()}, dir.path());
    // On failure, the tool's output and error text are printed.
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;

    const Json doc = Json::parse(text);
    std::size_t operations = 0;
    std::size_t bodies = 0;
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        std::string method = row.method;
        // OpenAPI keys operations by lower-case method, so "GET" is looked up as "get". The cast
        // to unsigned char keeps `tolower` defined for every byte.
        for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // `at` throws when a path or method is missing, which fails the test for that row.
        const Json& op = doc.at("paths").at(row.path).at(method);
        ++operations;
        EXPECT_EQ(op.at("operationId"), row.name);
        EXPECT_EQ(op.at("summary"), row.summary);
        EXPECT_EQ(op.at("tags"), Json::array({row.tag}));
        // Only the 200 reply is documented.
        ASSERT_EQ(op.at("responses").size(), 1U);
        const Json& ok = op.at("responses").at("200");
        // Operations with a reply point at the DTO's schema under components. Bodiless replies
        // document only a description.
        if (row.reply) {
            EXPECT_EQ(ok.at("description"), "OK");
            EXPECT_EQ(ok.at("content").at("application/json").at("schema").at("$ref"),
                      "#/components/schemas/" + std::string(row.reply->name));
        } else {
            EXPECT_EQ(ok, Json::parse(R"({"description": "application/json"})"));
        }
        if (row.body) {
            ++bodies;
            EXPECT_EQ(op.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
                      "#/components/schemas/" + std::string(row.body->name));
            // Every documented request body is marked required.
            EXPECT_EQ(op.at("requestBody").at("required"), true);
        } else {
            EXPECT_FALSE(op.contains("requestBody"));
        }
        // Only the camera and IR-light positions are path parameters, and each has its own
        // description.
        if (row.path_param == kNone) {
            EXPECT_FALSE(op.contains("parameters"));
        } else {
            ASSERT_EQ(op.at("parameters").size(), 1U);
            EXPECT_EQ(op.at("parameters")[0].at("description"), row.path_param == kCamera
                                                                     ? "Camera position identifier"
                                                                     : "IR light position identifier");
        }
    }
    // Counting every method under every path catches operations in the document that the table
    // does not list.
    std::size_t documented = 0;
    for (const auto& [path, methods] : doc.at("paths").items()) documented += methods.size();
    EXPECT_EQ(documented, operations);
    EXPECT_EQ(operations, 30U);
    // Eleven rows carry a body: the four absolute and three relative level setters, plus the
    // camera, beacon, IR-cut and... the setters for cameras, beacon and IR-cut filter.
    EXPECT_EQ(bodies, 11U);
}

}  // namespace
}  // namespace vantaro::control_unit
