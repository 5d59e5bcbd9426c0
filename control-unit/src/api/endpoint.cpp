/*
 * Turns declared endpoints into routes whose handlers first prepare the request and then call the
 * endpoint's handler. Preparation converts an enumerated path parameter into its internal position
 * value and reads a typed body using the mapper chosen by Content-Type. Each problem is raised as
 * an HttpError with status 400 or 500 before the handler runs. path_param_info supplies the name,
 * type name, description and allowed values for each kind of path parameter.
 */
#include "api/endpoint.hpp"

#include <any>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/misc.hpp"
#include "core/names.hpp"

namespace vantaro::control_unit {

namespace {

// Collects the public names of the enumeration entries in their declared order, for the
// parameter's list of allowed values.
std::vector<std::string_view> entry_names(const auto& entries) {
    std::vector<std::string_view> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

// The entry of the path enumeration, then the internal position of the same name.
std::any internal_position(const auto& entries, const auto& names, std::string_view text) {
    for (const auto& entry : entries) {
        // Only an exact, case-sensitive match on a public name is accepted.
        if (entry.name == text) return names.right.at(std::string(entry.name));
    }
    return {};
}

// An empty std::any means the text named no entry; the NONE kind also gives an empty value.
std::any parse_path_value(PathParam kind, std::string_view text) {
    switch (kind) {
        case PathParam::CAMERA_POSITION:
            return internal_position(oatpp_camera_position_entries, camera_position_names, text);
        case PathParam::IR_LIGHT_POSITION:
            return internal_position(oatpp_ir_light_position_entries, ir_light_position_names, text);
        case PathParam::NONE:
            break;
    }
    return {};
}

// Preparation runs in a fixed order: path parameter, then body, then handler, so a bad path value
// is reported before a bad body.
HttpResponse dispatch(const Endpoint& endpoint, const ContentMappers* mappers, const PathVariables& variables,
                      HttpRequest& request) {
    if (endpoint.path_param != PathParam::NONE) {
        const auto& info = path_param_info(endpoint.path_param);
        // The variable is looked up under the parameter's name from path_param_info, so the route
        // template must use that exact name in braces.
        const auto variable = variables.find(info.name);
        if (variable == variables.end()) {
            throw HttpError(400, fmt::format("Missing PATH parameter '{}'", info.name));
        }
        auto value = parse_path_value(endpoint.path_param, variable->second);
        if (!value.has_value()) {
            throw HttpError(400, fmt::format("Invalid PATH parameter '{}'. Expected type is 'Enum<{}>'", info.name,
                                             info.type_name));
        }
        request.path_value = std::move(value);
    }
    if (endpoint.body) {
        // A missing or empty Content-Type falls back to the default mapper; an unknown media type
        // gets nullptr.
        const JsonObjectMapper* mapper = mappers->select(request.headers.find("Content-Type"));
        if (mapper == nullptr) throw HttpError(500, "No suitable mapper found to deserialize the request body.");
        auto dto = mapper->read(request.body, *endpoint.body);
        // A JSON null body reaches this line; non-JSON text or a wrong member type already threw
        // MappingError from read.
        if (!dto) throw HttpError(400, "Missing valid body parameter 'body'");
        // The chosen alternative is moved out of the variant into the request's body slot.
        std::visit([&](auto& object) { request.body_dto = std::move(object); }, *dto);
    }
    return endpoint.handler(request);
}

}  // namespace

// The descriptors are function-local statics, built once on first use; the returned reference
// stays valid for the whole program.
const PathParamInfo& path_param_info(PathParam kind) {
    static const PathParamInfo none{};
    static const PathParamInfo camera{"camera_position", oatpp_camera_position_type_name,
                                      "Camera position identifier", entry_names(oatpp_camera_position_entries)};
    static const PathParamInfo ir_light{"ir_light_position", oatpp_ir_light_position_type_name,
                                        "IR light position identifier",
                                        entry_names(oatpp_ir_light_position_entries)};
    switch (kind) {
        case PathParam::CAMERA_POSITION:
            return camera;
        case PathParam::IR_LIGHT_POSITION:
            return ir_light;
        case PathParam::NONE:
            break;
    }
    return none;
}

// Each route copies its endpoint and shares ownership of the mappers, so both outlive the list
// passed in.
std::vector<Route> endpoint_routes(const std::vector<Endpoint>& endpoints,
                                   std::shared_ptr<const ContentMappers> mappers) {
    std::vector<Route> routes;
    for (const auto& endpoint : endpoints) {
        // An endpoint that reads a body cannot be registered without mappers, and every endpoint
        // needs a handler.
        ENSURE(!endpoint.body || mappers != nullptr, "endpoint {} reads a body", endpoint.name);
        ENSURE(endpoint.handler != nullptr, "endpoint {} has a handler", endpoint.name);
        routes.push_back(Route{.name = endpoint.name,
                               .method = endpoint.method,
                               .path = endpoint.path,
                               .handler = [endpoint, mappers](const PathVariables& variables, HttpRequest& request) {
                                   return dispatch(endpoint, mappers.get(), variables, request);
                               }});
    }
    return routes;
}

}  // namespace vantaro::control_unit
