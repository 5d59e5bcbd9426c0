/*
 * Tests that make_api_document turns a list of Endpoint declarations and document info into an
 * OpenAPI 3.0.0 JSON text. One test writes the text to a temporary file and runs the swagger-cli
 * validator on it as a separate process. The other parses the text and checks the info block, the
 * server list, one operation in full, an operation with no parameters or bodies, the path
 * parameter enums and the component schemas. Both tests build the same seven declarations from
 * documented_endpoints, so a change there affects both.
 */
#include "api/api_document.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using Json = nlohmann::json;

// Seven declarations that cover both kinds of path parameter, endpoints with and without request
// and reply bodies, and two methods on one path. The positional fields run in this order: name,
// method, path, path parameter, request body type, reply type, summary, tag and handler.
std::vector<Endpoint> documented_endpoints() {
    // These tests never route a request, so the handler only fills the required field.
    const auto handler = [](const HttpRequest&) { return HttpResponse::empty(200); };
    return {
        {"get_aperture", "GET", "/aperture/{camera_position}", PathParam::CAMERA_POSITION, std::nullopt,
         dto_type<OatppLevel>, "Aperture getter", "Aperture", handler},
        {"post_aperture_relative", "POST", "/aperture/relative/{camera_position}", PathParam::CAMERA_POSITION,
         dto_type<OatppLevelDelta>, dto_type<OatppLevel>, "Aperture relative setter", "Aperture", handler},
        {"get_battery", "GET", "/battery", PathParam::NONE, std::nullopt, dto_type<OatppBattery>,
         "Battery voltage and charge percentage", "Battery", handler},
        {"put_heartbeat", "PUT", "/heartbeat", PathParam::NONE, std::nullopt, std::nullopt, "Heartbeat endpoint",
         "Heartbeat", handler},
        {"get_ir_cut_filter", "GET", "/ir-cut-filter/{camera_position}", PathParam::CAMERA_POSITION, std::nullopt,
         dto_type<OatppEnabled>, "IR-Cut Filter getter", "Infrared", handler},
        {"put_ir_cut_filter", "PUT", "/ir-cut-filter/{camera_position}", PathParam::CAMERA_POSITION,
         dto_type<OatppEnabled>, dto_type<OatppEnabled>, "IR-Cut Filter setter", "Infrared", handler},
        {"put_ir_light_absolute", "PUT", "/ir-light/absolute/{ir_light_position}", PathParam::IR_LIGHT_POSITION,
         dto_type<OatppLevel>, dto_type<OatppLevel>, "IR-Light absolute setter", "Infrared", handler},
    };
}

TEST(ApiDocument, PassesTheOpenApiValidator) {
    testing::TempDir dir;
    const auto path = dir / "oas-3.0.0.json";
    // The 8080 given to create_document_info is the port that every server URL must end with, as
    // the other test checks.
    testing::write_file(path, make_api_document(*create_document_info(8080), documented_endpoints()));
    // The validator path is joined at compile time from the CONTROL_UNIT_TOOLS_DIR macro. The
    // process runs inside the temporary directory.
    const auto result =
        testing::run_process({CONTROL_UNIT_TOOLS_DIR "/node_modules/.bin/swagger-cli", "validate", path.string()}, dir.path());
    // A non-zero exit fails the test and prints the validator's output and error streams.
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
}

TEST(ApiDocument, DescribesEachDeclarationAsDeclared) {
    const auto info = create_document_info(8080);
    const std::string text = make_api_document(*info, documented_endpoints());
    // The first 24 characters fix the layout that a parse-and-compare cannot see: an opening
    // brace, a two-space indent, and "openapi" as the first key.
    EXPECT_EQ(text.substr(0, 24), "{\n  \"openapi\": \"3.0.0\",\n");
    const Json doc = Json::parse(text);

    EXPECT_EQ(doc["info"]["title"], "Vantaro Control Unit API");
    EXPECT_EQ(doc["info"]["description"], "Control Unit API with swagger docs");
    EXPECT_EQ(doc["info"]["version"], "1.0");
    // The contact name is compared with the info object itself rather than with a literal.
    EXPECT_EQ(doc["info"]["contact"]["name"], info->contact_name);
    const Json& servers = doc["servers"];
    // There are 31 servers: index 0 is localhost, and indices 1 to 30 are the remote servers, as
    // the first and last descriptions show.
    ASSERT_EQ(servers.size(), 31U);
    EXPECT_EQ(servers[0]["description"], "cu server on localhost");
    EXPECT_EQ(servers[30]["description"], "remote server cu30");
    // Each URL must use plain http and end with the port that was passed in.
    for (const auto& server : servers) {
        const std::string url = server["url"];
        EXPECT_EQ(url.substr(0, 7), "http://") << url;
        EXPECT_EQ(url.substr(url.size() - 5), ":8080") << url;
    }
    // This fails if the remote entries all share one URL.
    EXPECT_NE(servers[1]["url"], servers[2]["url"]);

    // One operation checked whole: it has a path parameter, a request body and a reply body.
    const Json& relative = doc["paths"]["/aperture/relative/{camera_position}"]["post"];
    EXPECT_EQ(relative["operationId"], "post_aperture_relative");
    EXPECT_EQ(relative["summary"], "Aperture relative setter");
    EXPECT_EQ(relative["tags"], Json::array({"Aperture"}));
    // The parameter takes its name from the braces in the path, and its schema lists the five
    // camera position names.
    EXPECT_EQ(relative["parameters"], Json::parse(R"([{"name": "camera_position", "in": "path",
        "description": "Camera position identifier", "required": true,
        "schema": {"type": "string", "enum": ["FL", "FR", "FC", "RL", "RR"]}}])"));
    // A declared request body is required and refers to its schema by class name under components.
    EXPECT_EQ(relative["requestBody"], Json::parse(R"({"required": true, "content": {"application/json":
        {"schema": {"$ref": "#/components/schemas/OatppLevelDelta"}}}})"));
    EXPECT_EQ(relative["responses"], Json::parse(R"({"200": {"description": "OK", "content": {"application/json":
        {"schema": {"$ref": "#/components/schemas/OatppLevel"}}}}})"));

    // An endpoint without a reply type gets a 200 response that has only a description and no
    // content block.
    EXPECT_EQ(doc["paths"]["/heartbeat"]["put"]["responses"], Json::parse(R"({"200": {"description": "application/json"}})"));
    EXPECT_FALSE(doc["paths"]["/heartbeat"]["put"].contains("parameters"));
    EXPECT_FALSE(doc["paths"]["/heartbeat"]["put"].contains("requestBody"));
    // The GET and PUT on this path share one path entry.
    EXPECT_EQ(doc["paths"]["/ir-cut-filter/{camera_position}"].size(), 2U);
    // The IR light parameter allows only two names, not the camera's five.
    EXPECT_EQ(doc["paths"]["/ir-light/absolute/{ir_light_position}"]["put"]["parameters"][0]["schema"]["enum"],
              Json::array({"FL", "FR"}));
    EXPECT_EQ(doc["paths"]["/ir-light/absolute/{ir_light_position}"]["put"]["parameters"][0]["description"],
              "IR light position identifier");

    // Double fields are described as number with format double.
    EXPECT_EQ(doc["components"]["schemas"]["OatppBattery"], Json::parse(R"({"type": "object", "properties": {
        "battery_voltage": {"type": "number", "format": "double"},
        "battery_percentage": {"type": "number", "format": "double"}}})"));
    EXPECT_EQ(doc["components"]["schemas"]["OatppEnabled"]["properties"]["enabled"], Json::parse(R"({"type": "boolean"})"));
    // There are four schemas: OatppLevel, OatppLevelDelta, OatppBattery and OatppEnabled. Each
    // appears once, even though OatppLevel and OatppEnabled are used by several endpoints.
    EXPECT_EQ(doc["components"]["schemas"].size(), 4U);
}

}  // namespace
}  // namespace vantaro::control_unit
