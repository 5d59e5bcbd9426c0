/*
 * Loads a fixed set of Swagger UI files into memory once, then builds GET endpoints that serve
 * them, the generated OpenAPI document and an HTML page built from kPage. SwaggerResources reads
 * every asset at construction and throws if one is missing or unreadable. swagger_endpoints then
 * wraps each body in a shared string captured by its endpoint's handler, so answering a request
 * hands out a pointer and never reads or builds the body again.
 */
#include "api/swagger.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace vantaro::control_unit {

namespace {

// One served file: its name under the UI directory and under /swagger/, and the content type it is
// answered with.
struct Asset {
    std::string_view name;
    std::string_view content_type;
};

// Only these files are served; request paths never reach the file system.
constexpr std::array<Asset, 6> kAssets{{
    {"swagger-ui.css", "text/css"},
    {"index.css", "text/css"},
    {"swagger-ui-bundle.js", "application/javascript"},
    {"swagger-ui-standalone-preset.js", "application/javascript"},
    {"favicon-32x32.png", "image/png"},
    {"favicon-16x16.png", "image/png"},
}};

// Everything the page loads comes from this service; validatorUrl null keeps the UI from
// fetching a validity badge from another host.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="UTF-8">
    <title>{title}</title>
    <link rel="stylesheet" type="text/css" href="swagger-ui.css" />
    <link rel="stylesheet" type="text/css" href="index.css" />
    <link rel="icon" type="image/png" href="favicon-32x32.png" sizes="32x32" />
    <link rel="icon" type="image/png" href="favicon-16x16.png" sizes="16x16" />
  </head>
  <body>
    <div id="swagger-ui"></div>
    <script src="swagger-ui-bundle.js" charset="UTF-8"></script>
    <script src="swagger-ui-standalone-preset.js" charset="UTF-8"></script>
    <script>
      window.onload = function() {{
        window.ui = SwaggerUIBundle({{
          url: "../api-docs/oas-3.0.0.json",
          dom_id: "#swagger-ui",
          deepLinking: true,
          validatorUrl: null,
          presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
          plugins: [SwaggerUIBundle.plugins.DownloadUrl],
          layout: "StandaloneLayout"
        }});
      }};
    </script>
  </body>
</html>
)";

// Reads in binary so the bytes reach the client unchanged; a file that cannot be opened or a hard
// read error throws, while an empty file yields an empty string.
std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open() || in.bad()) {
        throw std::runtime_error(fmt::format("Cannot read swagger UI file `{}`", path.string()));
    }
    return content;
}

// The path doubles as the endpoint's name; the handler ignores the request and always answers 200
// with the captured body, so every response for this path shares one string.
Endpoint static_endpoint(std::string path, std::string content_type, std::shared_ptr<const std::string> content) {
    return Endpoint{.name = path,
                    .method = "GET",
                    .path = path,
                    .handler = [content_type = std::move(content_type), content = std::move(content)](const HttpRequest&) {
                        return HttpResponse{.status = 200, .content_type = content_type, .shared_body = content};
                    }};
}

}  // namespace

// Checks and reads the assets in kAssets order; the first missing file throws out of the
// constructor, so a constructed object holds all six files.
SwaggerResources::SwaggerResources(const std::filesystem::path& directory) {
    for (const auto& asset : kAssets) {
        const auto path = directory / asset.name;
        if (!std::filesystem::is_regular_file(path)) {
            throw std::runtime_error(fmt::format("Swagger UI file `{}` is missing", path.string()));
        }
        files_.push_back({std::string(asset.name), std::string(asset.content_type), read_whole_file(path)});
    }
}

std::shared_ptr<SwaggerResources> create_swagger_resources() {
    return std::make_shared<SwaggerResources>(swagger_ui_directory());
}

std::vector<Endpoint> swagger_endpoints(const DocumentInfo& info, std::shared_ptr<const SwaggerResources> resources,
                                        const std::vector<Endpoint>& documented) {
    std::vector<Endpoint> endpoints;
    // The API document is generated once here from the documented endpoints, not on each request.
    endpoints.push_back(static_endpoint("/api-docs/oas-3.0.0.json", "application/json",
                                        std::make_shared<const std::string>(make_api_document(info, documented))));
    // kPage goes through runtime formatting with the title as its only argument; its doubled
    // braces come out as single braces in the page's script.
    endpoints.push_back(static_endpoint("/swagger/ui", "text/html; charset=utf-8",
                                        std::make_shared<const std::string>(
                                            fmt::format(fmt::runtime(kPage), fmt::arg("title", info.title)))));
    // Each pointer shares ownership of resources, so the loaded files stay alive as long as any
    // endpoint handler holding one does.
    for (const auto& file : resources->files()) {
        // Aliases the loaded content instead of copying it.
        endpoints.push_back(static_endpoint("/swagger/" + file.name, file.content_type,
                                            std::shared_ptr<const std::string>(resources, &file.content)));
    }
    return endpoints;
}

}  // namespace vantaro::control_unit
