// Scalar rules of YAML shared by the reader (in its companion library) and the writer: which
// kind a plain scalar resolves to, and the values of numbers and timestamps.
#pragma once

#include <string>
#include <string_view>

#include "core/fs/yaml.hpp"

namespace orvex::fs::yaml {

inline constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether the text matches the YAML 1.1 integer forms (signs, base prefixes, underscores, base 60).
bool is_int_text(std::string_view t);

// Reads a YAML 1.1 timestamp (a date, or a date and time with an optional zone) into `out` when
// it is not null; false when the text is none.
bool parse_timestamp(std::string_view t, Timestamp* out);

// The integer literal of Node::text for an integer text (see Node). Throws Error when a base-60
// value does not fit 64 bits.
std::string make_int_literal(std::string_view text);

// The value of a float text; throws Error when it has none.
double make_float(std::string_view text);

}  // namespace orvex::fs::yaml
