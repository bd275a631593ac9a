// What a server sent back, as text for a message about it.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

namespace detail {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
inline size_t utf8_length(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    if (lead == 0xED && byte(1) > 0x9F) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;
    return length;
}

}  // namespace detail

// The start of a reply body, for a message about it: at most `limit` characters of it, each run
// of white space or control characters as one blank, bytes that are not UTF-8 as "\xNN", and
// "..." when there is more.
inline std::string reply_start(std::string_view body, size_t limit = 80) {
    std::string start;
    size_t characters = 0, at = 0;
    bool blank = false;
    while (at < body.size() && characters < limit) {
        unsigned char c = static_cast<unsigned char>(body[at]);
        if (c <= 0x20 || c == 0x7F) {
            blank = !start.empty();
            ++at;
            continue;
        }
        if (blank) {
            if (characters + 1 >= limit) break;
            start += ' ';
            blank = false;
            ++characters;
        }
        if (size_t length = detail::utf8_length(body.substr(at))) {
            start.append(body.substr(at, length));
            at += length;
        } else {
            static const char digits[] = "0123456789abcdef";
            start += "\\x";
            start += digits[c >> 4];
            start += digits[c & 15];
            ++at;
        }
        ++characters;
    }
    while (at < body.size() && (static_cast<unsigned char>(body[at]) <= 0x20 || body[at] == 0x7F)) ++at;
    if (at < body.size()) start += "...";
    return start;
}

}  // namespace orvex
