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

// No signals, http and https only, redirects followed (at most 10; libcurl keeps a custom
// Authorization header to the first host), certificates verified, a connect limit and a stall
// limit (less than one byte a second for `stall_seconds`).
void set_transfer_options(CURL* easy, long connect_timeout_ms, long stall_seconds);

}  // namespace orvex::net
