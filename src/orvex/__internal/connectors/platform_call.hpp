// Shared by the connector modules: one authorised JSON call to the platform API.
#pragma once

#include "bridge/bridge.hpp"

#include <string>
#include <string_view>

namespace orvex::connectors {

// A value that goes into a URL path as one segment: everything but the unreserved characters
// is percent-encoded, so a "/", "?" or ".." in it cannot reach another route.
inline std::string path_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~';
        if (unreserved && !(text == "." || text == "..")) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// GET (no data) or POST (with data) on API_BASE_URL + path with the stored token; an error reply
// becomes the API error of its status. Returns the decoded body.
inline nb::object platform_call(std::string_view path, nb::handle data = nb::handle()) {
    nb::object config = bridge::import("orvex.__internal.connectors.config");
    nb::object http = bridge::import("orvex.__internal.utils.http");
    nb::object errors = bridge::import("orvex.__internal.connectors.errors");
    std::string url = bridge::str(config.attr("API_BASE_URL")) + std::string(path);
    nb::object body = data.is_valid() ? nb::borrow(data) : nb::object(nb::dict());
    nb::object request = http.attr("HttpRequest")(nb::str(url.data(), url.size()), nb::arg("data") = body,
                                                  nb::arg("with_auth") = true);
    nb::tuple reply = nb::cast<nb::tuple>(request.attr(data.is_valid() ? "post" : "get")());
    errors.attr("__raise_request_errors_if_present")(reply[0], reply[1]);
    return nb::borrow(reply[1]);
}

}  // namespace orvex::connectors
