/*
 * Matches requests to registered endpoints by method and slash-separated path template, then
 * prepares and dispatches them. add() splits each template into segments once, counts its "{name}"
 * variables and rejects a second route with the same method and template text. handle() drops the
 * query, compares the request against every route with the same method, keeps the match with the
 * fewest variables, converts an enumerated path parameter, reads a typed body, and calls the
 * handler. Every exception is turned into an error response, so handle() itself does not throw.
 */
#include "api/http_router.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "core/misc.hpp"

namespace vantaro::control_unit {

namespace {

// A refusal before the handler: answered with its status and message in the error format.
class HttpError : public std::runtime_error {
public:
    // The status is sent as given; 400, 404 and 500 are the values raised here.
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Paths have a few segments: kept on the stack.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Splits on every '/', keeping empty pieces: "/cam/front" gives "", "cam", "front", and a trailing
// slash adds a final "".
Segments split_path(std::string_view path) {
    Segments segments;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        // When no slash remains, the substr length is npos minus start, which takes the rest of
        // the path.
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

// Lists the public names of the enumeration entries in their declared order.
std::vector<std::string_view> entry_names(const auto& entries) {
    std::vector<std::string_view> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

// The entry of the path enumeration, then the internal position of the same name.
std::optional<PathValue> internal_position(const auto& entries, const auto& names, std::string_view text) {
    // Only an exact, case-sensitive match on a public name is accepted.
    for (const auto& entry : entries) {
        if (entry.name == text) return PathValue(names.right.at(std::string(entry.name)));
    }
    return std::nullopt;
}

// Unlike an unknown name, which gives nullopt, the NONE kind gives an engaged default PathValue.
std::optional<PathValue> parse_path_value(PathParam kind, std::string_view text) {
    switch (kind) {
        case PathParam::CAMERA_POSITION:
            return internal_position(oatpp_camera_position_entries, camera_position_names, text);
        case PathParam::IR_LIGHT_POSITION:
            return internal_position(oatpp_ir_light_position_entries, ir_light_position_names, text);
        case PathParam::NONE:
            break;
    }
    return PathValue();
}

}  // namespace

// Function-local statics are built once on first use, so the returned references stay valid for
// the whole program.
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

// One registered endpoint with its template already split, so matching never splits the template
// again.
struct HttpRouter::Route {
    Endpoint endpoint;
    // Owns copies of the segments, because the endpoint's path is kept separately.
    std::vector<std::string> segments;  // "{name}" segments are variables
    // Counted once in add() and used in handle() to rank matches.
    std::size_t variables = 0;
    // Shared with every route added in the same call; it may be null when no endpoint reads a
    // body.
    std::shared_ptr<const ContentMappers> mappers;

    // "{}" also counts as a variable, with an empty name.
    static bool is_variable(std::string_view segment) {
        return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
    }

    // The path variables when the path fits the template; a variable takes any segment, even an empty one.
    std::optional<std::map<std::string, std::string, std::less<>>> match(const Segments& parts) const {
        // Segment counts must be equal, so "/cam/{pos}" never matches "/cam/front/x".
        if (parts.size() != segments.size()) return std::nullopt;
        std::map<std::string, std::string, std::less<>> captured;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (is_variable(segments[i])) {
                // The braces are stripped to form the name; with a repeated name, emplace keeps
                // the first value.
                captured.emplace(segments[i].substr(1, segments[i].size() - 2), parts[i]);
            } else if (segments[i] != parts[i]) {
                return std::nullopt;
            }
        }
        return captured;
    }

    // Fixed order: the path value is converted before the body is read, so a bad path value is
    // reported first.
    HttpResponse dispatch(const std::map<std::string, std::string, std::less<>>& variables,
                          HttpRequest& request) const {
        if (endpoint.path_param != PathParam::NONE) {
            const auto& info = path_param_info(endpoint.path_param);
            // The path parameter is found under the name from path_param_info, so the template
            // must use that exact name in braces.
            const auto variable = variables.find(info.name);
            if (variable == variables.end()) {
                throw HttpError(400, fmt::format("Missing PATH parameter '{}'", info.name));
            }
            auto value = parse_path_value(endpoint.path_param, variable->second);
            if (!value) {
                throw HttpError(400, fmt::format("Invalid PATH parameter '{}'. Expected type is 'Enum<{}>'",
                                                 info.name, info.type_name));
            }
            request.path_value = *value;
        }
        if (endpoint.body) {
            // A missing or empty Content-Type falls back to the default mapper; an unknown media
            // type gets nullptr and a 500.
            const JsonObjectMapper* mapper = mappers->select(request.headers.find("Content-Type"));
            if (mapper == nullptr) throw HttpError(500, "No suitable mapper found to deserialize the request body.");
            auto dto = mapper->read(request.body, *endpoint.body);
            // A body of literal JSON null reaches this line; non-JSON text or a wrong member type
            // already threw MappingError.
            if (!dto) throw HttpError(400, "Missing valid body parameter 'body'");
            request.body_dto = std::move(*dto);
        }
        return endpoint.handler(request);
    }
};

HttpRouter::HttpRouter() = default;
HttpRouter::~HttpRouter() = default;

// The duplicate check compares template text, so "/a/{x}" and "/a/{y}" are both accepted and the
// first one added wins on a tie.
void HttpRouter::add(const std::vector<Endpoint>& endpoints, std::shared_ptr<const ContentMappers> mappers) {
    for (const auto& endpoint : endpoints) {
        ENSURE(!endpoint.body || mappers != nullptr, "endpoint {} reads a body", endpoint.name);
        ENSURE(endpoint.handler != nullptr, "endpoint {} has a handler", endpoint.name);
        const bool taken = std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
            return route.endpoint.method == endpoint.method && route.endpoint.path == endpoint.path;
        });
        ENSURE(!taken, "{} {} is declared once", endpoint.method, endpoint.path);
        // The segment vector is empty here and is filled from the template below.
        Route route{endpoint, {}, 0, mappers};
        for (const auto segment : split_path(endpoint.path)) {
            route.segments.emplace_back(segment);
            if (Route::is_variable(segment)) ++route.variables;
        }
        routes_.push_back(std::move(route));
    }
}

// Scans every route: with "/cam/front" and "/cam/{pos}" both registered, a request for /cam/front
// picks the literal one whatever the order of registration.
HttpResponse HttpRouter::handle(HttpRequest& request) const {
    try {
        // The query, if any, is not part of the path.
        const std::string_view target(request.target);
        // Without '?', find gives npos and the whole target is the path.
        const std::string_view path = target.substr(0, target.find('?'));
        const auto parts = split_path(path);
        const Route* best = nullptr;
        std::map<std::string, std::string, std::less<>> variables;
        for (const auto& route : routes_) {
            if (route.endpoint.method != request.method) continue;
            // Skips routes that cannot beat the current best; with equal variable counts the route
            // added first stays.
            if (best != nullptr && best->variables <= route.variables) continue;  // literal segments win
            if (auto captured = route.match(parts)) {
                best = &route;
                variables = std::move(*captured);
            }
        }
        // A path that exists only under another method also gets 404.
        if (best == nullptr) throw HttpError(404, "No endpoint for this method and path");
        return best->dispatch(variables, request);
    } catch (const HttpError& error) {
        return error_response(error.status(), error.what());
    } catch (const std::exception& error) {
        // Other failures, including MappingError from reading the body and exceptions from the
        // handler, become 500 with their message.
        return error_response(500, error.what());
    } catch (...) {
        return error_response(500, "Unknown error");
    }
}

// The router starts empty; add() must be called before handle() can match anything.
std::shared_ptr<HttpRouter> create_router() { return std::make_shared<HttpRouter>(); }

}  // namespace vantaro::control_unit
