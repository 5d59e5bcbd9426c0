#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/endpoint.hpp"

namespace vantaro::control_unit {

struct DocumentInfo {
    struct Server {
        std::string url;
        std::string description;
    };

    std::string title;
    std::string description;
    std::string version;
    std::string contact_name;
    std::string contact_url;
    std::vector<Server> servers;
};

// The document information of the API; contact and server addresses are build settings.
std::shared_ptr<DocumentInfo> create_document_info(std::uint16_t port);

// The OpenAPI 3.0 document of the endpoints, pretty-printed JSON.
std::string make_api_document(const DocumentInfo& info, const std::vector<Endpoint>& endpoints);

}  // namespace vantaro::control_unit
