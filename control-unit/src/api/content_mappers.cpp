/*
 * Converts data-transfer objects to and from JSON text. Each DTO type exposes a static fields()
 * tuple of name/member-pointer pairs plus a type_name, and both directions fold over that tuple at
 * compile time. Members are optionals of bool, int32 or double, and null stands for "absent".
 * ContentMappers picks a mapper by the request's media type: an empty header falls back to the
 * default, and an unknown type gives nullptr. Replies are always written with the default mapper.
 */
#include "api/content_mappers.hpp"

#include <limits>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantaro::control_unit {

namespace {

using Json = nlohmann::ordered_json;

// An empty optional becomes JSON null, so unset members still appear in the output.
Json value_to_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Converts one JSON member to the optional type of the DTO field and throws MappingError naming
// the field and type when the kind does not fit.
template <typename Value>
std::optional<Value> value_from_json(const Json& json, std::string_view type, std::string_view field) {
    // Null is accepted for every type and leaves the member empty.
    if (json.is_null()) return std::nullopt;
    const auto refuse = [&](std::string_view expected) {
        return MappingError(fmt::format("Member '{}' of {} must be {}", field, type, expected));
    };
    if constexpr (std::is_same_v<Value, bool>) {
        if (!json.is_boolean()) throw refuse("a boolean");
        return json.get<bool>();
    } else if constexpr (std::is_same_v<Value, std::int32_t>) {
        constexpr auto min = std::numeric_limits<std::int32_t>::min();
        constexpr auto max = std::numeric_limits<std::int32_t>::max();
        // Non-negative integers arrive as unsigned; 3000000000 is larger than INT32_MAX and is
        // refused rather than wrapped.
        if (json.is_number_unsigned() && json.get<std::uint64_t>() <= static_cast<std::uint64_t>(max)) {
            return static_cast<std::int32_t>(json.get<std::uint64_t>());
        }
        // Negative integers are signed; for example -5 passes, while -3000000000 falls below
        // INT32_MIN and is refused.
        if (json.is_number_integer() && !json.is_number_unsigned() && json.get<std::int64_t>() >= min &&
            json.get<std::int64_t>() <= max) {
            return static_cast<std::int32_t>(json.get<std::int64_t>());
        }
        throw refuse("a 32-bit integer");
    } else {
        // Integers are accepted here as well and become doubles.
        if (!json.is_number()) throw refuse("a number");
        return json.get<double>();
    }
}

// Builds a T from a JSON object by reading each declared field from a member of the same name; a
// non-object body, such as an array or a number, is refused.
template <typename T>
T from_json(const Json& json) {
    if (!json.is_object()) throw MappingError(fmt::format("The body must be a JSON object for {}", T::type_name));
    T dto;
    // The parameter pack expands to one read per field, in the order fields() lists them.
    std::apply(
        [&](const auto&... field) {
            const auto read = [&](const auto& one) {
                using Value = typename std::remove_reference_t<decltype(dto.*one.member)>::value_type;
                // Undeclared members are ignored, absent ones stay null.
                if (const auto member = json.find(one.name); member != json.end()) {
                    // The member's declared optional type picks the conversion, so a wrong kind
                    // throws for that field.
                    dto.*one.member = value_from_json<Value>(*member, T::type_name, one.name);
                }
            };
            (read(field), ...);
        },
        T::fields());
    return dto;
}

}  // namespace

// Writes a two-space-indented object. For fields a=1 and b unset, the output is "{\n  \"a\": 1,\n
// \"b\": null\n}".
std::string JsonObjectMapper::write(const Dto& dto) const {
    // The serializer's indented form, written directly: a reply per request need not build a
    // document first. Numbers other than integers still go through the serializer.
    std::string text;
    const auto append = [&text](const auto& value) {
        using Value = typename std::decay_t<decltype(value)>::value_type;
        if (!value) {
            text += "null";
        } else if constexpr (std::is_same_v<Value, bool>) {
            text += *value ? "true" : "false";
        } else if constexpr (std::is_same_v<Value, std::int32_t>) {
            text += std::to_string(*value);
        } else {
            // Doubles go through the JSON serializer so its number format is kept.
            text += value_to_json(value).dump();
        }
    };
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // The empty alternative has no fields and is written as a bare null.
            if constexpr (std::is_same_v<T, std::monostate>) {
                text = "null";
            } else {
                text.reserve(64);
                text += '{';
                std::apply(
                    [&](const auto&... field) {
                        ((text += text.size() == 1 ? "\n  \"" : ",\n  \"", text += field.name, text += "\": ",
                          append(value.*field.member)),
                         ...);
                    },
                    T::fields());
                // A type with no fields leaves the text at "{" and closes as "{}".
                text += text.size() == 1 ? "}" : "\n}";
            }
        },
        dto);
    return text;
}

// Parses the body and builds the DTO alternative chosen by `type`; text that is not JSON throws
// MappingError with the parser's message.
std::optional<Dto> JsonObjectMapper::read(std::string_view text, DtoType type) const {
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::parse_error& error) {
        throw MappingError(fmt::format("The body is not JSON: {}", error.what()));
    }
    // A body of literal null yields no DTO, which the caller treats as a missing body.
    if (json.is_null()) return std::nullopt;
    // make_dto supplies an empty instance only so the visit can learn its static type.
    return std::visit(
        [&](const auto& prototype) -> Dto {
            using T = std::decay_t<decltype(prototype)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::monostate();
            } else {
                return from_json<T>(json);
            }
        },
        make_dto(type));
}

// The default mapper is also registered under its own media type, so naming that type explicitly
// finds it.
ContentMappers::ContentMappers(std::shared_ptr<const JsonObjectMapper> default_mapper)
    : default_mapper_(std::move(default_mapper)) {
    by_media_type_.emplace(std::string(JsonObjectMapper::content_type), default_mapper_);
}

const JsonObjectMapper* ContentMappers::select(const std::optional<std::string>& content_type) const {
    if (!content_type || content_type->empty()) return default_mapper_.get();
    // Parameters after ';' are dropped and the rest is trimmed and lowercased; " Application/JSON
    // ; charset=utf-8" becomes "application/json".
    std::string media_type = content_type->substr(0, content_type->find(';'));
    boost::algorithm::trim(media_type);
    boost::algorithm::to_lower(media_type);
    const auto found = by_media_type_.find(media_type);
    // Returns a pointer owned by this registry; nullptr means no mapper handles that media type.
    return found == by_media_type_.end() ? nullptr : found->second.get();
}

// Replies always use the default mapper and its content type, whatever the request sent.
HttpResponse ContentMappers::dto_response(int status, const Dto& dto) const {
    return HttpResponse{.status = status,
                        .content_type = std::string(JsonObjectMapper::content_type),
                        .body = default_mapper_->write(dto)};
}

std::shared_ptr<ContentMappers> create_content_mappers() {
    return std::make_shared<ContentMappers>(std::make_shared<JsonObjectMapper>());
}

}  // namespace vantaro::control_unit
