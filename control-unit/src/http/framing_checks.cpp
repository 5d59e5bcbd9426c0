#include "framing_checks.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace vantaro::control_unit {

namespace http = boost::beast::http;

namespace {

bool is_malformed_request(const boost::beast::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Only one final "chunked" tells where a body ends. Any other reading of Transfer-Encoding is a
// guess, and what one server along the way takes for a body another takes for the next request.
std::optional<Refusal> framing_refusal(const RequestParser& parser) {
    const auto& header = parser.get();
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool unknown = false;
    bool malformed = false;
    bool present = false;
    const auto [first, last] = header.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        present = true;
        std::string_view rest = field->value();
        while (true) {
            const auto comma = rest.find(',');
            const auto element = trim(rest.substr(0, comma));
            if (!element.empty()) {
                ++codings;
                const auto name = trim(element.substr(0, element.find(';')));
                if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
                    malformed = true;
                } else if (boost::beast::iequals(name, "chunked")) {
                    ++chunked;
                    malformed = malformed || name.size() != element.size();  // chunked takes no parameters
                } else {
                    unknown = true;
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!present) return std::nullopt;
    if (header.version() < 11) return Refusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
    if (header.count(http::field::content_length) != 0) {
        return Refusal{400, "Both Transfer-Encoding and Content-Length"};
    }
    if (malformed || codings == 0) return Refusal{400, "Malformed Transfer-Encoding"};
    if (unknown) return Refusal{501, "Transfer coding not implemented"};
    // Applied twice, or read otherwise by the parser.
    if (chunked != 1 || !parser.chunked()) return Refusal{400, "Malformed Transfer-Encoding"};
    return std::nullopt;
}

bool is_header_text(std::string_view text) { return text.find_first_of("\r\n\0", 0, 3) == std::string_view::npos; }

// Fields that frame the reply are the server's to write.
bool is_framing_field(std::string_view name) {
    return boost::beast::iequals(name, "content-length") || boost::beast::iequals(name, "transfer-encoding") ||
           boost::beast::iequals(name, "connection");
}

}  // namespace

std::optional<Refusal> read_refusal(const boost::beast::error_code& error) {
    if (error == http::error::header_limit) return Refusal{431, "Request header too large"};
    if (error == http::error::body_limit) return Refusal{413, "Request body too large"};
    if (is_malformed_request(error)) return Refusal{400, "Malformed request"};
    return std::nullopt;
}

// Refusals that are known once the header is in, before any of the body is read.
std::optional<Refusal> header_refusal(const RequestParser& parser) {
    if (auto refusal = framing_refusal(parser)) return refusal;
    const auto& header = parser.get();
    const auto expect = header.find(http::field::expect);
    // An HTTP/1.0 client cannot be asked to wait, so its expectation is ignored.
    if (expect != header.end() && header.version() >= 11 &&
        !boost::beast::iequals(trim(expect->value()), "100-continue")) {
        return Refusal{417, "Only 100-continue is supported"};
    }
    return std::nullopt;
}

// A client that asked may wait for our word before it sends the body; bytes that arrived already
// show that it did not wait.
bool expects_continue(const RequestParser& parser) {
    const auto& header = parser.get();
    return header.version() >= 11 && header.find(http::field::expect) != header.end();
}

bool is_valid(const HttpResponse& response) {
    if (response.status < 100 || response.status > 599 || !is_header_text(response.content_type)) return false;
    for (const auto& [name, value] : response.headers) {
        if (name.empty() || !is_header_text(name) || !is_header_text(value) ||
            name.find_first_of(" \t:") != std::string::npos || is_framing_field(name)) {
            return false;
        }
    }
    return true;
}

}  // namespace vantaro::control_unit
