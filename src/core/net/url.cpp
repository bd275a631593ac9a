/*
 * Escapes a URL byte by byte, so a multi-byte UTF-8 character becomes one escape per byte.
 */
#include "core/net/url.hpp"

namespace orvex::net {

std::string wire_url(std::string_view url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view unsafe = "\"<>\\^`{|}";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        // Where char is signed, 0xC3 would be negative and index before hex; unsigned, it gives
        // "%C3".
        auto byte = static_cast<unsigned char>(ch);
        if (byte <= 0x20 || byte >= 0x7f || unsafe.find(ch) != std::string_view::npos) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace orvex::net
