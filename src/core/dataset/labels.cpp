/*
 * Reads label files and converts their JSON values with Python's conventions: type names, booleans
 * as numbers, and ids that compare equal across numeric types. A caller parses with
 * read_json_file(), takes the list with boxes_of(), fetches fields with member() and converts them
 * with the as_ functions. Bad input is reported as a TranslationError, whose kind tells an
 * unreadable file from a missing key, a wrong type or a bad value.
 */
#include "core/dataset/labels.hpp"

#include "core/common/float_text.hpp"
#include "core/fs/text.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <limits>

namespace orvex::dataset {
namespace {

std::string type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        default: return "dict";
    }
}

// Casting a double outside the range of long long is undefined, so such values are clamped first.
// The bound is 2^63, since LLONG_MAX has no exact double. NaN passes both tests, so callers must
// rule it out.
long long saturate(double value) {
    if (value >= 9.2233720368547758e18) return LLONG_MAX;
    if (value <= -9.2233720368547758e18) return LLONG_MIN;
    return static_cast<long long>(value);
}

}  // namespace

Json read_json_file(const std::string& path) {
    std::string text;
    try {
        text = fs::read_file(path);
    } catch (...) {
        throw TranslationError(TranslationError::Kind::json_file, path);
    }
    // With exceptions turned off the parser returns a discarded value for bad syntax, which then
    // gives the same error as an unreadable file.
    Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded()) throw TranslationError(TranslationError::Kind::json_file, path);
    return document;
}

const Json::array_t& boxes_of(const Json& document, const std::string& path) {
    if (!document.is_array())
        throw TranslationError(TranslationError::Kind::type,
                               "the label file " + path + " holds a " + type_name(document) + ", not a list of boxes");
    // The reference points into document, so the caller must keep that alive while using the
    // boxes.
    return document.get_ref<const Json::array_t&>();
}

// Returns a reference into the box, not a copy. A missing key is reported in quotes, for example
// 'x'.
const Json& member(const Json& box, const char* key) {
    if (!box.is_object())
        throw TranslationError(TranslationError::Kind::type, "a box is a " + type_name(box) + ", not an object");
    auto found = box.find(key);
    if (found == box.end()) throw TranslationError(TranslationError::Kind::missing, std::string("'") + key + "'");
    return *found;
}

double as_number(const Json& value, const char* key) {
    // The JSON library doesn't count booleans as numbers, so they need a branch of their own.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number()) return value.get<double>();
    throw TranslationError(TranslationError::Kind::type,
                           std::string("the box's ") + key + " is a " + type_name(value) + ", not a number");
}

long long as_whole_number(const Json& value, const char* key) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        // is_number_integer() is also true for unsigned values, and those above LLONG_MAX would
        // turn negative in the signed read below.
        if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
            return LLONG_MAX;
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double real = value.get<double>();
        if (std::isnan(real))
            throw TranslationError(TranslationError::Kind::value, std::string("the box's ") + key + " is NaN");
        if (std::isinf(real))
            throw TranslationError(TranslationError::Kind::value, std::string("the box's ") + key + " is infinite");
        // Cuts towards zero: 3.9 gives 3 and -3.9 gives -3.
        return saturate(std::trunc(real));
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        size_t i = 0, end = text.size();
        while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        while (end > i && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        bool negative = false;
        // Takes one sign at most; a second one fails the digit test that follows.
        if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        // Rejects empty text, a lone sign and a leading underscore. It also means an underscore
        // met in the loop has a character before it to look at.
        bool ok = i < end && std::isdigit(static_cast<unsigned char>(text[i]));
        // A floating total grows past the integer range without the undefined overflow of a signed
        // integer, and saturate() clamps it at the end.
        long double number = 0;
        for (size_t j = i; ok && j < end; ++j) {
            char c = text[j];
            if (std::isdigit(static_cast<unsigned char>(c))) {
                number = number * 10 + (c - '0');
            } else if (c == '_' && j + 1 < end && std::isdigit(static_cast<unsigned char>(text[j + 1])) &&
                       std::isdigit(static_cast<unsigned char>(text[j - 1]))) {
                continue;
            } else {
                ok = false;
            }
        }
        if (!ok)
            throw TranslationError(TranslationError::Kind::value,
                                   std::string("the box's ") + key + " \"" + text + "\" is not a whole number");
        return saturate(static_cast<double>(negative ? -number : number));
    }
    throw TranslationError(TranslationError::Kind::type,
                           std::string("the box's ") + key + " is a " + type_name(value) + ", not a number");
}

// Builds a text key under which equal ids meet and different ones stay apart. The prefix separates
// the string "1" ("s:1") from the number 1 ("n:1"), while true, 1 and 1.0 all give "n:1".
std::string class_key(const Json& id) {
    if (id.is_null()) return "null";
    if (id.is_string()) return "s:" + id.get<std::string>();
    if (id.is_boolean()) return id.get<bool>() ? "n:1" : "n:0";
    if (id.is_number_integer()) return "n:" + id.dump();
    if (id.is_number_float()) {
        double real = id.get<double>();
        // Whole values such as 2.0 take the integer form "n:2"; the bound keeps the cast in range.
        // Fractions, NaN and infinities fall through to the "f:" form.
        if (std::trunc(real) == real && std::fabs(real) < 9.2e18) return "n:" + std::to_string(static_cast<long long>(real));
        return "f:" + float_repr(real);
    }
    // Only lists and objects get here, which can't serve as ids.
    throw TranslationError(TranslationError::Kind::type, "unhashable type: '" + type_name(id) + "'");
}

// Gives the id as Python would print it for simple values, for use in error messages: 'car' for a
// string, None for null.
std::string repr_of(const Json& value) {
    if (value.is_string()) return "'" + value.get<std::string>() + "'";
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump();
}

}  // namespace orvex::dataset
