// A finite double in Python's repr form: the shortest digits that read back to the same value
// (std::to_chars), laid out by Python's rules (positional from 1e-04 up to below 1e16, with
// ".0" when it is a whole number; otherwise d.ddde+XX with at least two exponent digits).
#pragma once

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace orvex {

// Room `out` must have for any finite double.
inline constexpr size_t kFloatTextRoom = 32;

// Writes repr(v) at `out` and returns the end; v must be finite.
inline char* put_float_repr(char* out, double v) {
    char sci[kFloatTextRoom];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') *out++ = *p++;
    // [-]d[.ddd]e(+|-)XX
    char digits[20];
    int count = 0;
    digits[count++] = *p++;
    if (*p == '.')
        for (++p; *p != 'e'; ++p) digits[count++] = *p;
    ++p;
    bool negative = *p++ == '-';
    int exponent = 0;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
    int point = exponent + 1;  // digits before the decimal point
    if (point <= -4 || point > 16) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, size_t(count - 1));
            out += count - 1;
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *out++ = '0';
        return std::to_chars(out, out + 4, magnitude).ptr;
    }
    if (point <= 0) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', size_t(-point));
        out += -point;
        std::memcpy(out, digits, size_t(count));
        return out + count;
    }
    if (point >= count) {
        std::memcpy(out, digits, size_t(count));
        out += count;
        std::memset(out, '0', size_t(point - count));
        out += point - count;
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    std::memcpy(out, digits, size_t(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, size_t(count - point));
    return out + (count - point);
}

// repr(v) of any double: "0.2", "1.0", "4e-05", "1e+16", "-0.0", "nan", "inf", "-inf".
inline std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[kFloatTextRoom];
    return std::string(text, put_float_repr(text, v));
}

}  // namespace orvex
