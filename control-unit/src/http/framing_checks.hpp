#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http_message.hpp"

namespace vantaro::control_unit {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A request refused before it reaches the router: answered in the error format, then closed.
struct Refusal {
    int status;
    std::string_view text;
};

// The refusal for a failed read of a request; none when the client has merely gone.
std::optional<Refusal> read_refusal(const boost::beast::error_code& error);

// Refusals that are known once the header is in, before any of the body is read: how the body is
// framed, and what the client expects.
std::optional<Refusal> header_refusal(const RequestParser& parser);

// A client that asked may wait for our word before it sends the body.
bool expects_continue(const RequestParser& parser);

// A reply that can be written as it is: a valid status, header text without line breaks, and no
// field that frames the reply (those are the server's to write).
bool is_valid(const HttpResponse& response);

}  // namespace vantaro::control_unit
