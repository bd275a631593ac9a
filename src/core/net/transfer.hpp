// What every transfer of ours shares: the URL as the wire accepts it, and the common options.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace orvex::net {

// Percent-encodes the bytes that may not stand in a URL (spaces, control characters, non-ASCII
// bytes and " < > \ ^ ` { | }), leaving everything else, existing escapes included, unchanged:
// "datasets/street signs/" goes out as "datasets/street%20signs/".
std::string wire_url(std::string_view url);

// The options every transfer shares: no signals, http and https only, redirects followed (at
// most 10; libcurl keeps a custom Authorization header to the first host), certificates
// verified against the system's store, the proxy variables of the environment (libcurl's
// default), a connect limit, a stall limit (less than one byte a second for `stall_seconds`),
// and a name look-up that is abandoned, not waited for, when the transfer is stopped.
void set_transfer_options(CURL* easy, long connect_timeout_ms, long stall_seconds);

// A transfer failure that no later try clears: an address that is not http or https, or no
// URL at all.
inline bool lasting_transfer_error(CURLcode code) {
    return code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
}

// Tells, from a transfer's header lines, where the head of its final reply ends: interim
// replies (1xx) and the redirects libcurl follows (a 3xx that names a location) come before
// it. libcurl reports where a redirect leads only when it does not follow it, so the head's
// own "Location" line is what counts.
class FinalHead {
public:
    // Every header line, in order; true at the blank line that ends the final reply's head,
    // whose status is then status().
    bool ends_with(std::string_view line, CURL* easy);
    long status() const { return status_; }

private:
    bool location_ = false;
    long status_ = 0;
};

}  // namespace orvex::net
