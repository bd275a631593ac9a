// Python <-> JSON codec. Text produced from Python data is byte-identical to Python's
// `json.dumps` for the same options; parsing accepts what `json.loads` accepts and keeps
// the document's key order.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace nb = nanobind;

namespace orvex::bridge {

struct JsonOptions {
    int indent = -1;          // < 0: compact form with ", " and ": "; >= 0: that many spaces per level
    bool ensure_ascii = true;  // escape every non-ASCII character as \uXXXX
    bool allow_nan = true;     // NaN, Infinity, -Infinity; false raises ValueError as json does
    bool sort_keys = false;
};

// Serialises `value`; raises TypeError / ValueError with json's own messages.
std::string json_dumps(nb::handle value, const JsonOptions& options = {});

// Parses a JSON document; raises json.JSONDecodeError with json's own message and position.
nb::object json_loads(std::string_view text);

}  // namespace orvex::bridge
