/*
 * Builds the replies and header lookups shared by the HTTP code: headers are kept in the order
 * they were added, and error replies are plain text that name the server revision, the status, its
 * reason phrase and the message, and ask for the connection to be closed.
 */
#include "http/http_message.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "build_info.hpp"

namespace vantaro::control_unit {

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Names are compared case-insensitively and the first match is returned, so of duplicate fields
// added with add() only the earliest is seen.
std::optional<std::string> HttpHeaders::find(std::string_view name) const {
    for (const auto& [field, value] : fields_) {
        if (boost::beast::iequals(field, name)) return value;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::text(int status, std::string text) {
    return HttpResponse{.status = status, .content_type = "text/plain", .body = std::move(text)};
}

HttpResponse HttpResponse::empty(int status) { return HttpResponse{.status = status}; }

std::string reason_phrase(int status) {
    return std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

HttpResponse error_response(int status, std::string_view message) {
    HttpResponse response = HttpResponse::text(
        status, fmt::format("server=control-unit/{}\ncode={}\ndescription={}\nstacktrace:\n  - {}\n",
                            build_info::revision, status, reason_phrase(status), message));
    response.close_connection = true;
    return response;
}

}  // namespace vantaro::control_unit
