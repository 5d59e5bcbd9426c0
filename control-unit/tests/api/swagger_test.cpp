/*
 * Tests SwaggerResources and the routes from swagger_endpoints by calling HttpRouter::handle
 * directly, with no socket. Building the resources reads six fixed UI files from a directory and
 * throws if one is missing, naming it. The fixture writes placeholder files and a package.json
 * into a temporary directory and routes them. The routes serve the OpenAPI document, an HTML page
 * whose every src and href reference names a served file, and the files with their content types.
 * Repeated replies share one body buffer.
 */
#include "api/swagger.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "http/http_router.hpp"
#include "support/temp_dir.hpp"

namespace vantaro::control_unit {
namespace {

using testing::TempDir;

// The six files the resources load and the page must reference; the page test compares its
// reference count with this array's size.
const char* const kFiles[] = {"swagger-ui.css", "index.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
                              "favicon-32x32.png", "favicon-16x16.png"};

// Builds a bare GET request with only method and target set and passes it to the router.
HttpResponse get(const HttpRouter& router, const std::string& target) {
    HttpRequest request{.method = "GET", .target = target};
    return router.handle(request);
}

TEST(SwaggerResources, LoadsTheInstalledPackage) {
    const auto resources = create_swagger_resources();
    ASSERT_EQ(resources->files().size(), std::size(kFiles));
    // The placeholder text in the other tests is shorter, while each installed file must hold more
    // than 100 bytes.
    for (const auto& file : resources->files()) EXPECT_GT(file.content.size(), 100U) << file.name;
}

TEST(SwaggerResources, AMissingFileIsAStartUpError) {
    TempDir dir;
    for (const auto* name : kFiles) testing::write_file(dir / name, name);
    // With all six files present, construction succeeds; once one is removed, the error message
    // must name it.
    EXPECT_NO_THROW(SwaggerResources{dir.path()});
    std::filesystem::remove(dir / "swagger-ui-bundle.js");
    try {
        SwaggerResources resources(dir.path());
        // Reached only when construction did not throw.
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("swagger-ui-bundle.js"), std::string::npos) << error.what();
    }
}

class SwaggerEndpointsTest : public ::testing::Test {
protected:
    SwaggerEndpointsTest() {
        for (const auto* name : kFiles) testing::write_file(dir_ / name, std::string("content of ") + name);
        // Sits beside the served files on disk so that OtherPathsNeverReachTheFileSystem can show
        // it is never served.
        testing::write_file(dir_ / "package.json", "{}");
        const auto info = create_document_info(8080);
        documented_ = {Endpoint{.name = "put_heartbeat",
                                .method = "PUT",
                                .path = "/heartbeat",
                                .summary = "Heartbeat endpoint",
                                .tag = "Heartbeat",
                                .handler = [](const HttpRequest&) { return HttpResponse::empty(200); }}};
        // Built from the same info and endpoint list that swagger_endpoints gets, so the served
        // document must match this text byte for byte.
        document_ = make_api_document(*info, documented_);
        router_.add(
            endpoint_routes(swagger_endpoints(*info, std::make_shared<SwaggerResources>(dir_.path()), documented_)));
    }

    TempDir dir_;
    std::vector<Endpoint> documented_;
    std::string document_;
    HttpRouter router_;
};

TEST_F(SwaggerEndpointsTest, ServesTheDocumentAndAPageThatLoadsOnlyServedFiles) {
    const HttpResponse document = get(router_, "/api-docs/oas-3.0.0.json");
    EXPECT_EQ(document.status, 200);
    EXPECT_EQ(document.content_type, "application/json");
    EXPECT_EQ(document.body_view(), document_);

    const HttpResponse page_reply = get(router_, "/swagger/ui");
    EXPECT_EQ(page_reply.status, 200);
    EXPECT_EQ(page_reply.content_type, "text/html; charset=utf-8");
    const std::string page(page_reply.body_view());
    EXPECT_NE(page.find(R"(url: "../api-docs/oas-3.0.0.json")"), std::string::npos);
    // Nothing from other hosts: every reference resolves, relative to the page, to a file served here.
    EXPECT_EQ(page.find("//"), std::string::npos);
    std::size_t references = 0;
    for (const std::string attribute : {"src=\"", "href=\""}) {
        // Each match moves the search on by one, and the reference is the text up to the closing
        // quote: src="index.css" yields "index.css", which is fetched as /swagger/index.css and
        // must return "content of index.css".
        for (auto at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
            const auto start = at + attribute.size();
            const std::string reference = page.substr(start, page.find('"', start) - start);
            const HttpResponse file = get(router_, "/swagger/" + reference);
            EXPECT_EQ(file.status, 200) << reference;
            EXPECT_EQ(file.body_view(), "content of " + reference);
            ++references;
        }
    }
    // Every reference returned its own file's content, and there are exactly as many references as
    // kFiles has entries.
    EXPECT_EQ(references, std::size(kFiles));
    EXPECT_EQ(get(router_, "/swagger/swagger-ui.css").content_type, "text/css");
    // Every reply refers to the one copy held since start-up, also the document's.
    EXPECT_EQ(get(router_, "/swagger/index.css").shared_body, get(router_, "/swagger/index.css").shared_body);
    EXPECT_EQ(document.shared_body, get(router_, "/api-docs/oas-3.0.0.json").shared_body);
    ASSERT_TRUE(document.shared_body);
    EXPECT_EQ(get(router_, "/swagger/favicon-16x16.png").content_type, "image/png");
}

TEST_F(SwaggerEndpointsTest, OtherPathsNeverReachTheFileSystem) {
    // All of these get 404. package.json exists on disk but is not in the list. The dot-dot and
    // percent-encoded forms would name index.css only if the path were resolved or decoded.
    // Trailing slashes differ from /swagger/ui, and swagger-initializer.js is not in the list.
    for (const std::string target : {"/swagger/package.json", "/swagger/../swagger/index.css", "/swagger/%69ndex.css",
                                     "/swagger/ui/", "/swagger/", "/swagger/swagger-initializer.js"}) {
        EXPECT_EQ(get(router_, target).status, 404) << target;
    }
}

}  // namespace
}  // namespace vantaro::control_unit
