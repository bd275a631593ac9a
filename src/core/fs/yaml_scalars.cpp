/*
 * Decides what kind of value an unquoted text is and works out the value of numbers and
 * timestamps. The small matchers at the top each test one piece of the grammar and move a position
 * forward; the kind tests combine them, and resolve_plain asks these in a fixed order. Converting
 * is a separate step: make_int_literal and make_float strip underscores and sign before they look
 * at the form, while parse_timestamp checks and converts in one pass. Nothing is kept between
 * calls.
 */
#include "core/fs/yaml_scalars.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace orvex::fs::yaml {

namespace {

// Reads [0-9][0-9_]* from `pos` on; false when no digit is there.
bool digits_with_underscores(std::string_view t, size_t& pos) {
    // The first character must be a digit, so "_1" does not match; on false `pos` has not moved.
    if (pos >= t.size() || !digit(t[pos])) return false;
    ++pos;
    while (pos < t.size() && (digit(t[pos]) || t[pos] == '_')) ++pos;
    return true;
}

void skip_sign(std::string_view t, size_t& pos) {
    if (pos < t.size() && (t[pos] == '-' || t[pos] == '+')) ++pos;
}

// (:[0-5]?[0-9])+ from `pos` to the end of its run; false when there is none.
bool base60_groups(std::string_view t, size_t& pos) {
    // Two digits are tried before one, and a two-digit group must start with 0 to 5. In "1:75" the
    // group takes the 7 alone and stops before the 5, so callers have to check what follows `pos`.
    bool any = false;
    while (pos < t.size() && t[pos] == ':') {
        size_t p = pos + 1;
        if (p + 1 < t.size() && t[p] >= '0' && t[p] <= '5' && digit(t[p + 1])) {
            p += 2;
        } else if (p < t.size() && digit(t[p])) {
            p += 1;
        } else {
            break;
        }
        pos = p;
        any = true;
    }
    return any;
}

// Having no exponent at all is fine, but one that is there needs its sign: "1.5e+3" is a float,
// while "1.5e3" stays text.
bool exponent_to_end(std::string_view t, size_t pos) {
    if (pos == t.size()) return true;
    if (t[pos] != 'e' && t[pos] != 'E') return false;
    ++pos;
    if (pos >= t.size() || (t[pos] != '-' && t[pos] != '+')) return false;
    ++pos;
    if (pos >= t.size()) return false;
    for (; pos < t.size(); ++pos)
        if (!digit(t[pos])) return false;
    return true;
}

// True when nothing is left from `from` on, so callers that need at least one character after a
// prefix check the size themselves.
bool all_of(std::string_view t, size_t from, bool (*ok)(char)) {
    for (size_t i = from; i < t.size(); ++i)
        if (!ok(t[i])) return false;
    return true;
}

// Just these three casings of each word count; "yEs" stays text, and so does a lone "y".
bool is_bool_word(std::string_view t) {
    static const std::string_view words[] = {"yes", "Yes", "YES", "no",  "No",  "NO",
                                             "true", "True", "TRUE", "false", "False", "FALSE",
                                             "on",  "On",  "ON",  "off", "Off", "OFF"};
    for (std::string_view w : words)
        if (t == w) return true;
    return false;
}

bool is_null_word(std::string_view t) {
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool is_float_text(std::string_view t) {
    size_t pos = 0;
    skip_sign(t, pos);
    // Remembered because a sign may stand before digits or ".inf", but not before ".nan" or a bare
    // fraction: "-.5" is no float here.
    bool signed_ = pos > 0;
    size_t p = pos;
    // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?  and the base-60 form
    if (digits_with_underscores(t, p)) {
        size_t q = p;
        if (q < t.size() && t[q] == '.') {
            ++q;
            while (q < t.size() && (digit(t[q]) || t[q] == '_')) ++q;
            if (exponent_to_end(t, q)) return true;
        }
        // Starts again after the leading digits for the base-60 form, which needs a dot: "1:30.5"
        // matches, while "1:30" is left to the integer rules.
        q = p;
        if (base60_groups(t, q) && q < t.size() && t[q] == '.') {
            ++q;
            while (q < t.size() && (digit(t[q]) || t[q] == '_')) ++q;
            if (q == t.size()) return true;
        }
        return false;
    }
    std::string_view r = t.substr(pos);
    if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
    if (signed_) return false;
    if (r == ".nan" || r == ".NaN" || r == ".NAN") return true;
    // \.[0-9][0-9_]*([eE][-+][0-9]+)?
    p = pos;
    if (p < t.size() && t[p] == '.') {
        ++p;
        if (digits_with_underscores(t, p)) return exponent_to_end(t, p);
    }
    return false;
}

// Fixed-width run of digits; returns the value or -1.
int take_digits(std::string_view t, size_t& pos, size_t min, size_t max) {
    // Digits beyond `max` stay unread for the caller to trip over: with a width of 4, "20011-"
    // gives 2001 and leaves a 1 where the dash should be. On -1 `pos` may already have moved.
    size_t start = pos;
    int value = 0;
    while (pos < t.size() && pos - start < max && digit(t[pos])) value = value * 10 + (t[pos++] - '0');
    return pos - start >= min ? value : -1;
}

std::string without_underscores(std::string_view t) {
    std::string s;
    s.reserve(t.size());
    for (char c : t)
        if (c != '_') s += c;
    return s;
}

bool parse_double(std::string_view s, double* out) {
    if (s.empty()) return false;
    const char* end = s.data() + s.size();
    // from_chars stops at the first character it cannot use, so `ptr` must have reached the end,
    // or "1.5x" would pass as 1.5.
    auto [ptr, ec] = std::from_chars(s.data(), end, *out);
    if (ec == std::errc::result_out_of_range && ptr == end) {
        // Python rounds overflow to infinity and underflow to zero instead of failing.
        *out = std::strtod(std::string(s).c_str(), nullptr);
        return true;
    }
    return ec == std::errc() && ptr == end;
}

}  // namespace

bool is_int_text(std::string_view t) {
    size_t pos = 0;
    skip_sign(t, pos);
    std::string_view r = t.substr(pos);
    if (r.empty()) return false;
    auto bin = [](char c) { return c == '0' || c == '1' || c == '_'; };
    auto oct = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
    auto dec = [](char c) { return digit(c) || c == '_'; };
    auto hex = [](char c) {
        return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
    };
    if (r.size() > 2 && r[0] == '0' && r[1] == 'b' && all_of(r, 2, bin)) return true;
    // A leading zero means octal: "010" is an integer with the value 8, while "08" fits no form
    // and stays text. A lone "0" is too short for this test and has its own below.
    if (r.size() > 1 && r[0] == '0' && all_of(r, 1, oct)) return true;
    if (r == "0") return true;
    if (r[0] >= '1' && r[0] <= '9' && all_of(r, 1, dec)) return true;
    if (r.size() > 2 && r[0] == '0' && r[1] == 'x' && all_of(r, 2, hex)) return true;
    // Base 60 needs a first digit from 1 to 9 and must use up the whole text: "1:30" matches,
    // "0:30" does not.
    if (r[0] >= '1' && r[0] <= '9') {
        size_t p = 0;
        digits_with_underscores(r, p);
        if (base60_groups(r, p) && p == r.size()) return true;
    }
    return false;
}

bool parse_timestamp(std::string_view t, Timestamp* out) {
    // Filled locally and copied out at the end, so a text that fails halfway leaves `*out`
    // untouched.
    Timestamp ts;
    size_t pos = 0;
    if ((ts.year = take_digits(t, pos, 4, 4)) < 0 || pos >= t.size() || t[pos++] != '-') return false;
    // Where month and day began is kept to tell their widths later: "2001-1-2" alone is no date,
    // but "2001-1-2 3:04:05" is a timestamp.
    size_t month_at = pos;
    if ((ts.month = take_digits(t, pos, 1, 2)) < 0 || pos >= t.size() || t[pos++] != '-') return false;
    size_t day_at = pos;
    if ((ts.day = take_digits(t, pos, 1, 2)) < 0) return false;
    if (pos == t.size()) {
        // A bare date needs two digits for month and day.
        if (day_at - month_at != 3 || pos - day_at != 2) return false;
        if (out) *out = ts;
        return true;
    }
    if (t[pos] == 'T' || t[pos] == 't') {
        ++pos;
    } else if (t[pos] == ' ' || t[pos] == '\t') {
        while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    } else {
        return false;
    }
    ts.has_time = true;
    if ((ts.hour = take_digits(t, pos, 1, 2)) < 0 || pos >= t.size() || t[pos++] != ':') return false;
    if ((ts.minute = take_digits(t, pos, 2, 2)) < 0 || pos >= t.size() || t[pos++] != ':') return false;
    if ((ts.second = take_digits(t, pos, 2, 2)) < 0) return false;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        // The first decimal is worth 100000 microseconds, so ".25" gives 200000 + 50000 = 250000.
        // After six digits the scale is 0 and further ones are dropped without rounding.
        int scale = 100000;
        while (pos < t.size() && digit(t[pos])) {
            ts.microsecond += (t[pos++] - '0') * scale;
            scale /= 10;
        }
    }
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    if (pos == t.size()) {
        // Blanks after the time are only allowed before a zone.
        if (t.back() == ' ' || t.back() == '\t') return false;
    } else if (t[pos] == 'Z') {
        ts.zone = Timestamp::Zone::Utc;
        ++pos;
    } else if (t[pos] == '-' || t[pos] == '+') {
        // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
        // Minutes may be left out, so "+2" gives 120.
        int sign = t[pos++] == '-' ? -1 : 1;
        int hours = take_digits(t, pos, 1, 2), minutes = 0;
        if (hours < 0) return false;
        if (pos < t.size() && t[pos] == ':') {
            ++pos;
            if ((minutes = take_digits(t, pos, 2, 2)) < 0) return false;
        }
        ts.zone = Timestamp::Zone::Offset;
        ts.offset_minutes = sign * (hours * 60 + minutes);
    }
    if (pos != t.size()) return false;
    if (out) *out = ts;
    return true;
}

// Expects a text that is_int_text accepts; other forms are not refused here in general.
std::string make_int_literal(std::string_view text) {
    std::string value = without_underscores(text);
    std::string sign;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        if (value[0] == '-') sign = "-";
        value.erase(0, 1);
    }
    // Has to come before the octal case, which would otherwise turn "0" into "0o". A sign is
    // dropped, so "-0" gives "0" too.
    if (value == "0") return "0";
    if (value.rfind("0b", 0) == 0 || value.rfind("0x", 0) == 0) return sign + value;
    // Octal gets an explicit prefix: "017" becomes "0o17".
    if (!value.empty() && value[0] == '0') return sign + "0o" + value.substr(1);
    if (value.find(':') != std::string::npos) {
        // Horner's scheme from the left: "1:30:05" gives 1, then 1 * 60 + 30 = 90, then 90 * 60 +
        // 5 = 5405. The total is held to 64 bits after every group, so the next product still fits
        // 128 bits and the check itself cannot overflow.
        __int128 total = 0;
        size_t start = 0;
        for (;;) {
            size_t colon = value.find(':', start);
            std::string part = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            long long digit_value = 0;
            auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), digit_value);
            if (error != std::errc() || end != part.data() + part.size())
                throw Error("integer out of range: " + std::string(text));
            total = total * 60 + digit_value;
            if (total > static_cast<__int128>(std::numeric_limits<long long>::max()))
                throw Error("integer out of range: " + std::string(text));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return sign + std::to_string(static_cast<long long>(total));
    }
    // Plain decimal digits stay text and are not limited to 64 bits.
    return sign + value;
}

double make_float(std::string_view text) {
    std::string value = without_underscores(text);
    // Lower case lets one comparison cover ".inf", ".Inf" and ".INF".
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The sign is kept apart and multiplied in at the end, so it covers the whole of a base-60
    // value and "-0.0" keeps its negative zero.
    double sign = 1;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        if (value[0] == '-') sign = -1;
        value.erase(0, 1);
    }
    if (value == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (value == ".nan") return std::numeric_limits<double>::quiet_NaN();
    double result = 0;
    if (value.find(':') != std::string::npos) {
        // Works from the last group to the first, with `base` growing by 60: "1:30.5" gives 30.5 *
        // 1 + 1 * 60 = 90.5.
        double base = 1;
        size_t end = value.size();
        for (;;) {
            size_t colon = value.rfind(':', end - 1);
            size_t start = colon == std::string::npos ? 0 : colon + 1;
            double part = 0;
            if (!parse_double(std::string_view(value).substr(start, end - start), &part))
                throw Error("invalid float: " + std::string(text));
            result += part * base;
            base *= 60;
            if (colon == std::string::npos) break;
            end = colon;
        }
        return sign * result;
    }
    if (!parse_double(value, &result)) throw Error("invalid float: " + std::string(text));
    return sign * result;
}

bool is_merge_key(std::string_view text) { return text == "<<"; }

Node::Kind resolve_plain(std::string_view text) {
    // Must come first: an empty text counts as null, and text[0] below needs at least one
    // character.
    if (is_null_word(text)) return Node::Kind::Null;
    if (is_bool_word(text)) return Node::Kind::Bool;
    char c = text[0];
    // No number or timestamp starts with any other character, so ordinary words skip the longer
    // tests.
    if (c == '-' || c == '+' || c == '.' || digit(c)) {
        if (is_float_text(text)) return Node::Kind::Float;
        if (c != '.' && is_int_text(text)) return Node::Kind::Int;
        if (digit(c) && parse_timestamp(text, nullptr)) return Node::Kind::Timestamp;
    }
    return Node::Kind::Str;
}

}  // namespace orvex::fs::yaml
