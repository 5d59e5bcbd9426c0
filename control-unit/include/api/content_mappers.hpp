#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/dtos.hpp"
#include "http/http_message.hpp"

namespace vantaro::control_unit {

// A body that is not JSON or does not fit the declared object.
class MappingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and writes data-transfer objects as JSON; writes indent by two spaces.
class JsonObjectMapper {
public:
    static constexpr std::string_view content_type = "application/json";

    std::string write(const Dto& dto) const;
    // The object that `type` names; none for the JSON value null. Throws MappingError.
    std::optional<Dto> read(std::string_view text, DtoType type) const;
};

// The mappers by media type; the default one serves requests without a Content-Type.
class ContentMappers {
public:
    explicit ContentMappers(std::shared_ptr<const JsonObjectMapper> default_mapper);

    const JsonObjectMapper& default_mapper() const { return *default_mapper_; }
    // The mapper for a Content-Type field value (absent or empty: the default); null when none fits.
    const JsonObjectMapper* select(const std::optional<std::string>& content_type) const;
    // A reply holding `dto` written by the default mapper.
    HttpResponse dto_response(int status, const Dto& dto) const;

private:
    std::shared_ptr<const JsonObjectMapper> default_mapper_;
    std::map<std::string, std::shared_ptr<const JsonObjectMapper>, std::less<>> by_media_type_;
};

std::shared_ptr<ContentMappers> create_content_mappers();

}  // namespace vantaro::control_unit
