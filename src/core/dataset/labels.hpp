// Image label files (one JSON array of boxes per image) and the failures both layouts report
// for them. A box keeps its JSON object; the layouts read the keys they need.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvex::dataset {

using Json = nlohmann::ordered_json;

// Failures of the translation, each reported as one error of the module's own kind.
struct TranslationError : std::runtime_error {
    enum class Kind {
        json_file,   // a file that is not readable JSON (the path is the message)
        text_file,   // a text file that cannot be written (the path)
        missing,     // a missing key or class (the key's JSON text)
        type,        // a value of the wrong type
        value,       // a value that cannot be read as what it must be
        zero,        // a division by zero
        image,       // an image that cannot be read or written
    };
    TranslationError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind(kind) {}
    Kind kind;
};

// The parsed label file: a JSON value (normally an array of box objects). Throws
// TranslationError(json_file, path) when the file cannot be read or is not JSON.
Json read_json_file(const std::string& path);

// The boxes of a label file: its array. TranslationError(type) for any other document.
const Json::array_t& boxes_of(const Json& document, const std::string& path);

// box[key], or TranslationError(missing, "'key'") when absent; TranslationError(type) when the
// box is no object.
const Json& member(const Json& box, const char* key);

// A number for arithmetic: integers, reals and true/false (as 1/0).
double as_number(const Json& value, const char* key);

// The whole number a coordinate stands for: integers stay, reals are cut toward zero, a text
// holding a decimal whole number is read as it (surrounding blanks, a sign and "_" between
// digits allowed); anything else fails.
long long as_whole_number(const Json& value, const char* key);

// A class identifier in one comparable form: 1, 1.0 and true are the same key, "1" another.
// TranslationError(type) for an array or object.
std::string class_key(const Json& id);

// The JSON text of a value, as Python's repr would show simple keys ('a', 5).
std::string repr_of(const Json& value);

}  // namespace orvex::dataset
