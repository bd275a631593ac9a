// URL text as the wire accepts it.
#pragma once

#include <string>
#include <string_view>

namespace orvex::net {

// Percent-encodes the bytes that may not stand in a URL (spaces, control characters, non-ASCII
// bytes and " < > \ ^ ` { | }), leaving everything else, existing escapes included, unchanged:
// "datasets/street signs/" goes out as "datasets/street%20signs/".
std::string wire_url(std::string_view url);

}  // namespace orvex::net
