/*
 * Builds an OpenAPI 3.0 document, as indented JSON text, from a list of endpoints.
 * make_api_document keys each operation by its path and lowercased method. operation() fills one
 * shared schemas map as it meets request and reply types, so each type appears once under
 * components however many endpoints use it. dto_schema derives a type's schema from a default-made
 * prototype's field list. create_document_info supplies the title, contact and server list.
 */
#include "api/api_document.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/content_mappers.hpp"

namespace vantaro::control_unit {

namespace {

using Json = nlohmann::ordered_json;

// Any value type other than bool or std::int32_t falls to the last branch, so it is documented as
// a double number.
template <typename Value>
Json value_schema() {
    if constexpr (std::is_same_v<Value, bool>) {
        return {{"type", "boolean"}};
    } else if constexpr (std::is_same_v<Value, std::int32_t>) {
        return {{"type", "integer"}, {"format", "int32"}};
    } else {
        return {{"type", "number"}, {"format", "double"}};
    }
}

Json dto_schema(DtoType type) {
    return std::visit(
        [](const auto& prototype) -> Json {
            using T = std::decay_t<decltype(prototype)>;
            Json properties = Json::object();
            // A monostate prototype still yields an object schema, with an empty properties map.
            if constexpr (!std::is_same_v<T, std::monostate>) {
                // Folds over the fields() tuple: each field's name becomes a property key, and the
                // value_type of the member it points to picks the schema.
                std::apply(
                    [&](const auto&... field) {
                        ((properties[std::string(field.name)] =
                              value_schema<typename std::remove_reference_t<decltype(prototype.*field.member)>::value_type>()),
                         ...);
                    },
                    T::fields());
            }
            return {{"type", "object"}, {"properties", properties}};
        },
        make_dto(type));
}

// The reference is built from the type's name alone, so it only resolves because operation()
// stores the schema under that same name.
Json schema_ref(DtoType type) { return {{"$ref", fmt::format("#/components/schemas/{}", type.name)}}; }

Json operation(const Endpoint& endpoint, Json& schemas) {
    Json op = {{"operationId", endpoint.name}, {"summary", endpoint.summary}, {"tags", Json::array({endpoint.tag})}};
    if (endpoint.path_param != PathParam::NONE) {
        const auto& info = path_param_info(endpoint.path_param);
        Json names = Json::array();
        // The path parameter is documented as a string restricted to these entry names.
        for (const auto name : info.entry_names) names.push_back(name);
        op["parameters"] = Json::array({{{"name", info.name},
                                         {"in", "path"},
                                         {"description", info.description},
                                         {"required", true},
                                         {"schema", {{"type", "string"}, {"enum", names}}}}});
    }
    const std::string json_type(JsonObjectMapper::content_type);
    if (endpoint.body) {
        // A type used by several endpoints is written again under the same key; the map keeps one
        // entry.
        schemas[std::string(endpoint.body->name)] = dto_schema(*endpoint.body);
        op["requestBody"] = {{"content", {{json_type, {{"schema", schema_ref(*endpoint.body)}}}}}, {"required", true}};
    }
    if (endpoint.reply) {
        schemas[std::string(endpoint.reply->name)] = dto_schema(*endpoint.reply);
        op["responses"] = {{"200",
                            {{"description", reason_phrase(200)},
                             {"content", {{json_type, {{"schema", schema_ref(*endpoint.reply)}}}}}}}};
    } else {
        // A bodiless reply is documented by its content type alone, as its description.
        op["responses"] = {{"200", {{"description", json_type}}}};
    }
    return op;
}

}  // namespace

std::shared_ptr<DocumentInfo> create_document_info(std::uint16_t port) {
    auto info = std::make_shared<DocumentInfo>();
    info->title = "Vantaro Control Unit API";
    info->description = "Control Unit API with swagger docs";
    info->version = "1.0";
    info->contact_name = CONTROL_UNIT_API_CONTACT_NAME;
    info->contact_url = CONTROL_UNIT_API_CONTACT_URL;
    info->servers.push_back({fmt::format("http://{}:{}", CONTROL_UNIT_API_LOCAL_SERVER, port), "cu server on localhost"});
    // Adds 30 remote servers after the local one, numbered 1 to 30, all on the same port; for
    // example, i = 3 gives the description "remote server cu3".
    for (int i = 1; i <= 30; ++i) {
        info->servers.push_back({fmt::format("http://{}:{}", fmt::format(FMT_STRING(CONTROL_UNIT_API_REMOTE_SERVER), i), port),
                                 fmt::format("remote server cu{}", i)});
    }
    return info;
}

std::string make_api_document(const DocumentInfo& info, const std::vector<Endpoint>& endpoints) {
    Json servers = Json::array();
    for (const auto& server : info.servers) servers.push_back({{"url", server.url}, {"description", server.description}});
    Json paths = Json::object();
    Json schemas = Json::object();
    for (const auto& endpoint : endpoints) {
        // Two endpoints with the same path and method share one slot, and the later one replaces
        // the earlier.
        paths[endpoint.path][boost::algorithm::to_lower_copy(endpoint.method)] = operation(endpoint, schemas);
    }
    const Json document = {
        {"openapi", "3.0.0"},
        {"info",
         {{"title", info.title},
          {"description", info.description},
          {"version", info.version},
          {"contact", {{"name", info.contact_name}, {"url", info.contact_url}}}}},
        {"servers", servers},
        {"paths", paths},
        {"components", {{"schemas", schemas}}},
    };
    // ordered_json keeps insertion order, so keys come out in the order they were built above.
    return document.dump(2);
}

}  // namespace vantaro::control_unit
