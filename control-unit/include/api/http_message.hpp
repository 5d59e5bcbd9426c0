#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/dtos.hpp"
#include "core/names.hpp"

namespace vantaro::control_unit {

// Header fields in arrival order; names compare without regard to letter case.
class HttpHeaders {
public:
    void add(std::string name, std::string value);
    // The value of the first field of that name.
    std::optional<std::string> find(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The path parameter of a request, already turned into the internal position.
using PathValue = std::variant<std::monostate, CameraPosition, IrLightPosition>;

struct HttpRequest {
    std::string method{};
    std::string target{};  // raw, as sent
    HttpHeaders headers{};
    std::string body{};

    // Filled by the router from the endpoint's declaration before the handler runs.
    PathValue path_value{};
    Dto body_dto{};

    CameraPosition camera_position() const { return std::get<CameraPosition>(path_value); }
    IrLightPosition ir_light_position() const { return std::get<IrLightPosition>(path_value); }
    template <typename T>
    const T& body_as() const {
        return std::get<T>(body_dto);
    }
};

struct HttpResponse {
    int status = 200;
    std::string content_type{};  // no Content-Type field when empty
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    // Set by the framework's own error replies: the connection ends after the reply.
    bool close_connection = false;

    // A plain-text reply whose body is the text itself.
    static HttpResponse text(int status, std::string text);
    // A reply without a body.
    static HttpResponse empty(int status);
};

// The standard reason phrase of a status code ("Bad Request").
std::string reason_phrase(int status);

// The framework's error reply: server, code, description and the message under "stacktrace:",
// as plain text, after which the connection is closed.
HttpResponse error_response(int status, std::string_view message);

}  // namespace vantaro::control_unit
