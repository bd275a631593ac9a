// Python <-> JSON codec. Text produced from Python data is byte-identical to Python's
// `json.dumps` for the same options; parsing accepts what `json.loads` accepts and keeps
// the document's key order.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace orvex::bridge {

struct JsonOptions {
    int indent = -1;          // < 0: compact form with ", " and ": "; >= 0: that many spaces per level
    bool ensure_ascii = true;  // escape every non-ASCII character as \uXXXX
    bool allow_nan = true;     // NaN, Infinity, -Infinity; false raises ValueError as json does
    bool sort_keys = false;
    // Refuses (TypeError) what would read back as something else: keys that are not str, tuples.
    bool exact = false;
};

// Serialises `value`; raises TypeError / ValueError with json's own messages.
// The text is UTF-8; a lone surrogate (only possible with ensure_ascii=false) is written in
// its three-byte form, so decoding with "surrogatepass" gives back json.dumps' exact str.
std::string json_dumps(nb::handle value, const JsonOptions& options = {});
// The same text appended to `out` (large files are written from one reused buffer).
void json_dump(nb::handle value, const JsonOptions& options, std::string& out);

// Streams the text through `out`: whenever `out` holds `at` bytes or more, `take(out)` is
// called to consume them (it leaves in `out` whatever it does not take), so a document of any
// size is written without ever being whole in memory. `take` may throw to stop the encoding.
struct JsonDrain {
    size_t at;
    std::function<void(std::string&)> take;
};
void json_dump(nb::handle value, const JsonOptions& options, std::string& out, const JsonDrain& drain);

// Parses a UTF-8 JSON document as json.loads parses it once strictly decoded (as a file is
// read); raises json.JSONDecodeError with json's own message and position (counted in
// characters), or UnicodeDecodeError for bytes that are not UTF-8, encoded surrogates included.
nb::object json_loads(std::string_view text);
// Parses a Python str.
nb::object json_loads(nb::handle text);

}  // namespace orvex::bridge
