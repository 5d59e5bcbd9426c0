/*
 * Tests how endpoint_routes turns Endpoint declarations into HttpRouter routes. It covers exact
 * matching on method and path, parsing of the path parameter into an enum, choice of the body
 * mapper by Content-Type, mapping of the body to the declared DTO, and the text of refusals. The
 * fixture registers endpoints whose handlers echo their name, the parsed path value and the body
 * back as one line. Each row in kCases therefore states a request and either that echo or the
 * refusal message. A last test checks that registration throws ensure_error for a duplicate method
 * and path, and for a body declared while no content mappers are passed.
 */
#include "api/endpoint.hpp"

#include <gtest/gtest.h>

#include <any>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/misc.hpp"
#include "core/names.hpp"
#include "http/http_router.hpp"

namespace vantaro::control_unit {
namespace {

// The body object the route stored, whichever class it is.
Dto held_dto(const HttpRequest& request) {
    // A default Dto holds its first alternative. It is returned unchanged if body_dto holds none
    // of the variant's types.
    Dto dto;
    // This template lambda is called at once and folds over every index of Dto. For each
    // alternative type, the pointer form of any_cast returns null on a type mismatch, so only the
    // type that body_dto actually holds is copied into dto.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((std::any_cast<std::variant_alternative_t<I, Dto>>(&request.body_dto) != nullptr
              ? void(dto = *std::any_cast<std::variant_alternative_t<I, Dto>>(&request.body_dto))
              : void()),
         ...);
    }(std::make_index_sequence<std::variant_size_v<Dto>>());
    return dto;
}

// Echoes what reached the handler: its name, the path value and the body, compact.
HttpResponse echo(const std::string& name, const HttpRequest& request, const ContentMappers& mappers) {
    std::string text = name;
    // The pointer any_cast is null when path_value is empty or holds the other enum. Endpoints
    // without a parameter therefore add nothing here.
    if (const auto* camera = std::any_cast<CameraPosition>(&request.path_value)) {
        text += " " + camera_position_names.left.at(*camera);
    }
    if (const auto* light = std::any_cast<IrLightPosition>(&request.path_value)) {
        text += " " + ir_light_position_names.left.at(*light);
    }
    // body_dto stays empty for endpoints that declare no body, so their echo is just the name and
    // any path value.
    if (request.body_dto.has_value()) {
        // Flattened: {"level": 120}
        std::string json = mappers.default_mapper().write(held_dto(request));
        std::erase(json, '\n');
        // This finds the first double space again after each erase. For example, after the
        // newlines go, "{  \"level\": 120}" becomes "{\"level\": 120}", while the single space
        // after the colon remains.
        for (auto at = json.find("  "); at != std::string::npos; at = json.find("  ")) json.erase(at, 2);
        text += " " + json;
    }
    return HttpResponse::text(200, text);
}

class HttpRouterTest : public ::testing::Test {
protected:
    HttpRouterTest() {
        // Builds a declaration whose summary is its name and whose handler echoes. The handler
        // captures this, so it reads mappers_ when a request arrives.
        const auto endpoint = [this](std::string name, std::string method, std::string path, PathParam param,
                                     std::optional<DtoType> body) {
            return Endpoint{.name = name,
                            .method = std::move(method),
                            .path = std::move(path),
                            .path_param = param,
                            .body = body,
                            .reply = std::nullopt,
                            .summary = name,
                            .tag = "Test",
                            .handler = [this, name](const HttpRequest& request) { return echo(name, request, *mappers_); }};
        };
        // mappers_ is passed so that the routes for body endpoints can decode JSON. Endpoints with
        // a body cannot be registered without it, as the last test shows.
        router_.add(endpoint_routes(
            {
                endpoint("get_aperture", "GET", "/aperture/{camera_position}", PathParam::CAMERA_POSITION, {}),
                endpoint("put_aperture_absolute", "PUT", "/aperture/absolute/{camera_position}",
                         PathParam::CAMERA_POSITION, dto_type<OatppLevel>),
                endpoint("post_aperture_relative", "POST", "/aperture/relative/{camera_position}",
                         PathParam::CAMERA_POSITION, dto_type<OatppLevelDelta>),
                endpoint("get_ir_light", "GET", "/ir-light/{ir_light_position}", PathParam::IR_LIGHT_POSITION, {}),
                endpoint("put_beacon", "PUT", "/beacon", PathParam::NONE, dto_type<OatppEnabled>),
                endpoint("put_heartbeat", "PUT", "/heartbeat", PathParam::NONE, {}),
                endpoint("get_engine", "GET", "/engine", PathParam::NONE, {}),
                // A declaration whose path lacks the variable of its parameter.
                endpoint("get_broken", "GET", "/broken/{camera}", PathParam::CAMERA_POSITION, {}),
                Endpoint{.name = "get_failing",
                         .method = "GET",
                         .path = "/failing",
                         .handler = [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("device gone"); }},
            },
            mappers_));
    }

    // Sends the request straight to the router, with no socket. The target is kept raw, with any
    // query, so the rows can test how routing treats it.
    HttpResponse handle(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                        std::string body) {
        HttpRequest request{.method = std::move(method), .target = std::move(target), .body = std::move(body)};
        // Header names are added exactly as written, so rows can test the case of a header name.
        for (auto& [name, value] : headers) request.headers.add(name, value);
        return router_.handle(request);
    }

    // Shared with every handler through the fixture pointer, so the echo uses the same default
    // mapper as the routes.
    std::shared_ptr<ContentMappers> mappers_ = create_content_mappers();
    HttpRouter router_;
};

// One request and what must come back.
struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string text;  // the handler's echo, or the message of a refusal
};

const std::string kJson = "application/json";
const std::vector<std::pair<std::string, std::string>> kNoHeaders{};
const std::vector<std::pair<std::string, std::string>> kJsonType{{"Content-Type", kJson}};

// Rows with status 200 expect the handler's echo. Any other status expects the message as the last
// stacktrace line of a refusal.
const Case kCases[] = {
    // Routing is exact on the raw path; the query is not part of it.
    {"GET", "/aperture/FL", kNoHeaders, "", 200, "get_aperture FL"},
    {"GET", "/aperture/RR?verbose=1", kNoHeaders, "", 200, "get_aperture RR"},
    {"GET", "/APERTURE/FL", kNoHeaders, "", 404, "No endpoint for this method and path"},
    {"GET", "/aperture/FL/", kNoHeaders, "", 404, "No endpoint for this method and path"},
    {"GET", "/engine/", kNoHeaders, "", 404, "No endpoint for this method and path"},
    {"DELETE", "/engine", kNoHeaders, "", 404, "No endpoint for this method and path"},
    {"get", "/engine", kNoHeaders, "", 404, "No endpoint for this method and path"},
    {"GET", "/engine", kNoHeaders, "", 200, "get_engine"},
    // Path parameters: exact, case-sensitive entry names, never decoded.
    {"GET", "/aperture/fl", kNoHeaders, "", 400,
     "Invalid PATH parameter 'camera_position'. Expected type is 'Enum<OatppCameraPosition>'"},
    {"GET", "/aperture/Fr", kNoHeaders, "", 400,
     "Invalid PATH parameter 'camera_position'. Expected type is 'Enum<OatppCameraPosition>'"},
    {"GET", "/aperture/", kNoHeaders, "", 400,
     "Invalid PATH parameter 'camera_position'. Expected type is 'Enum<OatppCameraPosition>'"},
    {"GET", "/aperture/%46L", kNoHeaders, "", 400,
     "Invalid PATH parameter 'camera_position'. Expected type is 'Enum<OatppCameraPosition>'"},
    {"GET", "/ir-light/FR", kNoHeaders, "", 200, "get_ir_light FR"},
    {"GET", "/ir-light/RR", kNoHeaders, "", 400,
     "Invalid PATH parameter 'ir_light_position'. Expected type is 'Enum<OatppIrLightPosition>'"},
    {"GET", "/broken/FL", kNoHeaders, "", 400, "Missing PATH parameter 'camera_position'"},
    // The path is checked before the body.
    {"PUT", "/aperture/absolute/XX", kJsonType, "not json", 400,
     "Invalid PATH parameter 'camera_position'. Expected type is 'Enum<OatppCameraPosition>'"},
    // Content-Type selects the mapper; absent or empty means JSON.
    {"PUT", "/beacon", {{"Content-Type", "text/plain"}}, R"({"enabled": true})", 500,
     "No suitable mapper found to deserialize the request body."},
    {"PUT", "/beacon", kNoHeaders, R"({"enabled": true})", 200, R"(put_beacon {"enabled": true})"},
    {"PUT", "/beacon", {{"Content-Type", ""}}, R"({"enabled": false})", 200, R"(put_beacon {"enabled": false})"},
    {"PUT", "/beacon", {{"content-type", "application/json; charset=utf-8"}}, R"({"enabled": true})", 200,
     R"(put_beacon {"enabled": true})"},
    // Bodies: null refused, undeclared members ignored, absent or null members stay null.
    {"PUT", "/beacon", kJsonType, "null", 400, "Missing valid body parameter 'body'"},
    {"PUT", "/beacon", kJsonType, " null\n", 400, "Missing valid body parameter 'body'"},
    {"PUT", "/aperture/absolute/FR", kJsonType, R"({"level": 120, "speed": 3})", 200,
     R"(put_aperture_absolute FR {"level": 120})"},
    {"PUT", "/aperture/absolute/FC", kJsonType, "{}", 200, R"(put_aperture_absolute FC {"level": null})"},
    {"PUT", "/aperture/absolute/FC", kJsonType, R"({"level": null})", 200, R"(put_aperture_absolute FC {"level": null})"},
    {"PUT", "/aperture/absolute/FC", kJsonType, R"({"Level": 5})", 200, R"(put_aperture_absolute FC {"level": null})"},
    {"POST", "/aperture/relative/RL", kJsonType, R"({"level_delta": -2147483648})", 200,
     R"(post_aperture_relative RL {"level_delta": -2147483648})"},
    // Bodies that do not map: the mapping error leaves like any exception.
    {"PUT", "/aperture/absolute/FR", kJsonType, R"({"level": "120"})", 500, "Member 'level' of OatppLevel must be a 32-bit integer"},
    {"PUT", "/aperture/absolute/FR", kJsonType, R"({"level": 2147483648})", 500, "Member 'level' of OatppLevel must be a 32-bit integer"},
    {"PUT", "/aperture/absolute/FR", kJsonType, R"({"level": 1.5})", 500, "Member 'level' of OatppLevel must be a 32-bit integer"},
    {"PUT", "/beacon", kJsonType, R"({"enabled": 1})", 500, "Member 'enabled' of OatppEnabled must be a boolean"},
    {"PUT", "/beacon", kJsonType, "[true]", 500, "The body must be a JSON object for OatppEnabled"},
    // Endpoints without a body ignore whatever comes.
    {"PUT", "/heartbeat", kJsonType, "null", 200, "put_heartbeat"},
    {"PUT", "/heartbeat", {{"Content-Type", "text/plain"}}, "beat", 200, "put_heartbeat"},
    // An exception that leaves a handler.
    {"GET", "/failing", {{"x-request-id", "a3a4f0e2-0c3b-4a55-9d1e-2b7f8e1c2d3f"}}, "", 500, "device gone"},
};

TEST_F(HttpRouterTest, AnswersEveryRequestAsDeclared) {
    for (const auto& c : kCases) {
        // Labels any failure with the request that caused it.
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const HttpResponse response = handle(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(response.headers.empty());  // a refused request id is never echoed
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.text);
            EXPECT_FALSE(response.close_connection);
        } else {
            // The head of a refusal body, with its code and description lines, is not fixed here.
            // Only the final stacktrace line is compared.
            const std::string tail = "\nstacktrace:\n  - " + c.text + "\n";
            // Without this check, a body shorter than the tail would make the substr start
            // underflow and throw instead of failing cleanly.
            ASSERT_GE(response.body.size(), tail.size());
            EXPECT_EQ(response.body.substr(response.body.size() - tail.size()), tail) << response.body;
            EXPECT_EQ(response.content_type, "text/plain");
            // Every refusal asks for the connection to be closed.
            EXPECT_TRUE(response.close_connection);
        }
    }
}

TEST_F(HttpRouterTest, BodiesThatAreNotJsonAreMappingErrors) {
    // These requests carry no Content-Type header, so the JSON mapper is chosen. The bodies are
    // empty text, garbage, a truncated object, two top-level values and 60000 unmatched brackets.
    for (const auto& body : std::vector<std::string>{"", "not json", "{\"level\": 1", "{} {}", std::string(60000, '[')}) {
        const HttpResponse response = handle("PUT", "/aperture/absolute/FL", {}, body);
        // Only the first 20 characters go into the failure message, which keeps the
        // 60000-character body out of it.
        EXPECT_EQ(response.status, 500) << body.substr(0, 20);
        EXPECT_NE(response.body.find("  - The body is not JSON: "), std::string::npos) << response.body;
    }
    // Deep nesting within the body limit neither overflows the stack nor passes.
    const HttpResponse nested = handle("PUT", "/aperture/absolute/FL", {}, std::string(30000, '[') + std::string(30000, ']'));
    // The balanced nesting is valid JSON but is not an object, so it must still be refused.
    EXPECT_EQ(nested.status, 500);
}

TEST(HttpRouter, RefusesAmbiguousOrIncompleteDeclarations) {
    HttpRouter router;
    const auto handler = [](const HttpRequest&) { return HttpResponse::empty(200); };
    // The first registration under GET /a succeeds.
    router.add(endpoint_routes({Endpoint{.name = "a", .method = "GET", .path = "/a", .handler = handler}}));
    // The same method and path under a different name throws even in a separate add call. The
    // check therefore covers routes the router already holds.
    EXPECT_THROW(router.add(endpoint_routes({Endpoint{.name = "b", .method = "GET", .path = "/a", .handler = handler}})),
                 ensure_error);
    // The body is declared but no mappers are given, so endpoint_routes itself throws before any
    // router sees the route.
    EXPECT_THROW(endpoint_routes({Endpoint{.name = "c", .method = "PUT", .path = "/c", .body = dto_type<OatppLevel>,
                                           .handler = handler}}),
                 ensure_error);
}

}  // namespace
}  // namespace vantaro::control_unit
