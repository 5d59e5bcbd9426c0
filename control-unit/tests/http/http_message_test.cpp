/*
 * Tests that error_response writes the server line first, then the code, the reason phrase and the
 * message as a stacktrace entry. It also tests that HttpHeaders lookups ignore letter case, return
 * the first of duplicate names and match whole names only.
 */
#include "http/http_message.hpp"

#include <gtest/gtest.h>

namespace vantaro::control_unit {
namespace {

TEST(ErrorResponse, WritesTheFrameworkFormat) {
    const HttpResponse response = error_response(404, "No endpoint");
    const std::string head = "server=control-unit/";
    ASSERT_EQ(response.body.substr(0, head.size()), head);
    EXPECT_EQ(response.body.substr(response.body.find('\n')),
              "\ncode=404\ndescription=Not Found\nstacktrace:\n  - No endpoint\n");
    EXPECT_EQ(reason_phrase(500), "Internal Server Error");
}

TEST(HttpHeaders, FindsNamesInAnyLetterCase) {
    HttpHeaders headers;
    headers.add("X-Request-ID", "first");
    headers.add("x-request-id", "second");
    EXPECT_EQ(headers.find("x-request-id"), "first");
    EXPECT_EQ(headers.find("X-REQUEST-ID"), "first");
    EXPECT_EQ(headers.find("x-request"), std::nullopt);
}

}  // namespace
}  // namespace vantaro::control_unit
