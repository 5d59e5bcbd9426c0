#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/content_mappers.hpp"
#include "api/dtos.hpp"
#include "http/http_message.hpp"
#include "http/http_router.hpp"

namespace vantaro::control_unit {

enum class PathParam { NONE, CAMERA_POSITION, IR_LIGHT_POSITION };

// How a path parameter kind is named in paths, refusals and the API document.
struct PathParamInfo {
    std::string_view name;         // the path variable, "camera_position"
    std::string_view type_name;    // "OatppCameraPosition"
    std::string_view description;  // "Camera position identifier"
    std::vector<std::string_view> entry_names;
};

const PathParamInfo& path_param_info(PathParam kind);

using EndpointHandler = std::function<HttpResponse(const HttpRequest&)>;

// One row of an endpoint table: it drives both the router and the API document.
struct Endpoint {
    std::string name{};    // "put_focus_absolute"
    std::string method{};  // "PUT"
    std::string path{};    // "/focus/absolute/{camera_position}"
    PathParam path_param = PathParam::NONE;
    std::optional<DtoType> body{};   // the JSON request body, required when declared
    std::optional<DtoType> reply{};  // the JSON reply of status 200; none for a bodiless 200
    std::string summary{};
    std::string tag{};
    EndpointHandler handler{};
};

// The routes of an endpoint table. Before a handler runs the request passes, in order: route, path
// parameter, Content-Type, body; those with a body read it through `mappers`.
std::vector<Route> endpoint_routes(const std::vector<Endpoint>& endpoints,
                                   std::shared_ptr<const ContentMappers> mappers = nullptr);

}  // namespace vantaro::control_unit
