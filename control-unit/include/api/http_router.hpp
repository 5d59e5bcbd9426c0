#pragma once

#include <memory>
#include <vector>

#include "api/content_mappers.hpp"
#include "api/endpoint.hpp"
#include "api/http_message.hpp"

namespace vantaro::control_unit {

// Routes on the raw request path, exactly: no percent-decoding, no case or trailing-slash folding.
// Before a handler runs the request passes, in order: route, path parameter, Content-Type, body.
class HttpRouter {
public:
    HttpRouter();
    ~HttpRouter();
    HttpRouter(const HttpRouter&) = delete;
    HttpRouter& operator=(const HttpRouter&) = delete;

    // Adds a table of endpoints; those with a body read it through `mappers`.
    // Only before serving: routing reads the table without a lock.
    void add(const std::vector<Endpoint>& endpoints, std::shared_ptr<const ContentMappers> mappers = nullptr);

    // The reply to a request; refusals and handler exceptions become error_response replies.
    HttpResponse handle(HttpRequest& request) const;

private:
    struct Route;
    std::vector<Route> routes_;
};

std::shared_ptr<HttpRouter> create_router();

}  // namespace vantaro::control_unit
