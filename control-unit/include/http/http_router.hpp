#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_message.hpp"

namespace vantaro::control_unit {

// A refusal before or inside a handler: answered with its status and message in the error format.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The values of a path's "{name}" segments by name.
using PathVariables = std::map<std::string, std::string, std::less<>>;

// One method and path template, and what serves it.
struct Route {
    std::string name{};    // for start-up errors: "put_focus_absolute"
    std::string method{};  // "PUT"
    std::string path{};    // "/focus/absolute/{camera_position}"
    std::function<HttpResponse(const PathVariables&, HttpRequest&)> handler{};
};

// Routes on the raw request path, exactly: no percent-decoding, no case or trailing-slash folding.
class HttpRouter {
public:
    HttpRouter();
    ~HttpRouter();
    HttpRouter(const HttpRouter&) = delete;
    HttpRouter& operator=(const HttpRouter&) = delete;

    // Only before serving: routing reads the table without a lock.
    void add(const std::vector<Route>& routes);

    // The reply to a request; refusals and handler exceptions become error_response replies.
    HttpResponse handle(HttpRequest& request) const;

private:
    struct Entry;
    std::vector<Entry> entries_;
};

std::shared_ptr<HttpRouter> create_router();

}  // namespace vantaro::control_unit
