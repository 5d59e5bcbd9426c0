#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/api_document.hpp"
#include "api/endpoint.hpp"

namespace vantaro::control_unit {

// The swagger UI files, read completely at start-up from a fixed list; a missing one is an error.
class SwaggerResources {
public:
    struct File {
        std::string name;  // served as "/swagger/<name>"
        std::string content_type;
        std::string content;
    };

    explicit SwaggerResources(const std::filesystem::path& directory);

    const std::vector<File>& files() const { return files_; }

private:
    std::vector<File> files_;
};

// Where the UI files are: defined by the program that links the library, fixed at build time (the
// checkout's copy for the build tree and its tests, the installed data directory for the installed program).
std::filesystem::path swagger_ui_directory();

// From swagger_ui_directory().
std::shared_ptr<SwaggerResources> create_swagger_resources();

// The undocumented endpoints that serve the document of `documented` at "/api-docs/oas-3.0.0.json",
// the UI page at "/swagger/ui" and the UI files under "/swagger/", all from memory.
std::vector<Endpoint> swagger_endpoints(const DocumentInfo& info, std::shared_ptr<const SwaggerResources> resources,
                                        const std::vector<Endpoint>& documented);

}  // namespace vantaro::control_unit
