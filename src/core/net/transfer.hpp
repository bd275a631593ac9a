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


// Tells, from a transfer's header lines, where the head of its final reply ends: interim
// replies (1xx) and the redirects libcurl follows (a 3xx that names a location) come before
// it. libcurl reports where a redirect leads only when it does not follow it, so the head's
// own "Location" line is what counts.
// Failures in which no whole, well-formed HTTP reply came back from the peer: refused,
// unresolved, timed out, dropped, TLS failed, a redirect loop; and a reply that is no HTTP
// reply at all (HTTP/0.9, a head beyond libcurl's limits), which libcurl reports as an
// unsupported protocol or as out of memory once a connection was made. An unsupported
// scheme, a malformed URL or a redirect to another scheme are not the peer's fault.
bool peer_failure(CURL* easy, CURLcode code);

// A transfer failure that no later try clears: an address that is not http or https, or no
// URL at all (a reply that is no HTTP, which libcurl reports alike, is the peer's: tried again).
inline bool lasting_transfer_error(CURL* easy, CURLcode code) {
    return (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) && !peer_failure(easy, code);
}

// A reply's "Content-Length" lines, in order. libcurl takes the last valid number it sees, so a
// reply that names two different lengths (in two lines, or as a list in one) could end its
// body wherever the sender likes: that reply is refused.
class LengthLines {
public:
    // Every header line; false at a "Content-Length" line that is no length or contradicts an
    // earlier one of the same reply.
    bool take(std::string_view line);
    long long length() const { return length_; }  // -1: none given

private:
    long long length_ = -1;
};
inline constexpr std::string_view kConflictingLengths = "the reply gives two different lengths";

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
