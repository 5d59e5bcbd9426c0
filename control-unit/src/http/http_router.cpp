/*
 * Dispatches requests to handlers by method and path template. add() splits each route's path into
 * segments once and counts its "{name}" variables; handle() splits the request path the same way,
 * keeps the matching route with the fewest variables, and turns whatever it or the handler throws
 * into an error reply, so no exception leaves handle().
 */
#include "http/http_router.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

#include "core/misc.hpp"

namespace vantaro::control_unit {

namespace {

// Paths have a few segments: kept on the stack.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Splits on every slash and keeps empty segments: "/a//b" gives "", "a", "", "b", and "" gives one
// empty segment, so a leading slash counts as a segment on both sides.
Segments split_path(std::string_view path) {
    Segments segments;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

}  // namespace

struct HttpRouter::Entry {
    Route route;
    std::vector<std::string> segments;  // "{name}" segments are variables
    std::size_t variables = 0;

    static bool is_variable(std::string_view segment) {
        return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
    }

    // The path variables when the path fits the template; a variable takes any segment, even an empty one.
    std::optional<PathVariables> match(const Segments& parts) const {
        // Segment counts must agree, so "/a/b" never fits "/a/{x}/{y}".
        if (parts.size() != segments.size()) return std::nullopt;
        PathVariables captured;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (is_variable(segments[i])) {
                // The braces are stripped: "{id}" against "7" captures id = "7".
                captured.emplace(segments[i].substr(1, segments[i].size() - 2), parts[i]);
            } else if (segments[i] != parts[i]) {
                return std::nullopt;
            }
        }
        return captured;
    }
};

HttpRouter::HttpRouter() = default;
HttpRouter::~HttpRouter() = default;

void HttpRouter::add(const std::vector<Route>& routes) {
    for (const auto& route : routes) {
        ENSURE(route.handler != nullptr, "endpoint {} has a handler", route.name);
        const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
            return entry.route.method == route.method && entry.route.path == route.path;
        });
        ENSURE(!taken, "{} {} is declared once", route.method, route.path);
        Entry entry{route, {}, 0};
        for (const auto segment : split_path(route.path)) {
            entry.segments.emplace_back(segment);
            if (Entry::is_variable(segment)) ++entry.variables;
        }
        entries_.push_back(std::move(entry));
    }
}

HttpResponse HttpRouter::handle(HttpRequest& request) const {
    try {
        // The query, if any, is not part of the path.
        const std::string_view target(request.target);
        const std::string_view path = target.substr(0, target.find('?'));
        const auto parts = split_path(path);
        const Entry* best = nullptr;
        PathVariables variables;
        for (const auto& entry : entries_) {
            if (entry.route.method != request.method) continue;
            // Entries are tried in the order added, and a later one only if it has strictly fewer
            // variables than the best so far: with "/users/me" and "/users/{id}", "/users/me" goes
            // to the literal route whichever was added first, and among equal counts the first
            // added wins.
            if (best != nullptr && best->variables <= entry.variables) continue;  // literal segments win
            if (auto captured = entry.match(parts)) {
                best = &entry;
                variables = std::move(*captured);
            }
        }
        // A wrong method and an unknown path both end here as 404.
        if (best == nullptr) throw HttpError(404, "No endpoint for this method and path");
        return best->route.handler(variables, request);
    } catch (const HttpError& error) {
        return error_response(error.status(), error.what());
    } catch (const std::exception& error) {
        return error_response(500, error.what());
    } catch (...) {
        return error_response(500, "Unknown error");
    }
}

std::shared_ptr<HttpRouter> create_router() { return std::make_shared<HttpRouter>(); }

}  // namespace vantaro::control_unit
