#pragma once

#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct HttpRequest {
    std::string method{};
    std::string target{};  // raw, as sent
    HttpHeaders headers{};
    std::string body{};

    // Filled by the route before the handler runs: the path parameter already turned into its
    // internal value, and the body read into its declared object; empty when there is none.
    std::any path_value{};
    std::any body_dto{};

    template <typename T>
    const T& path_as() const {
        return held<T>(path_value);
    }
    template <typename T>
    const T& body_as() const {
        return held<T>(body_dto);
    }

private:
    template <typename T>
    static const T& held(const std::any& slot) {
        const T* value = std::any_cast<T>(&slot);
        if (value == nullptr) throw std::logic_error("the route declared no such request value");
        return *value;
    }
};

struct HttpResponse {
    int status = 200;
    std::string content_type{};  // no Content-Type field when empty
    std::string body{};
    // A body that does not change (a UI file, the API document), held once and referred to by every
    // reply, never copied; when set, `body` is not sent.
    std::shared_ptr<const std::string> shared_body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    // Set by the framework's own error replies: the connection ends after the reply.
    bool close_connection = false;

    std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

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
