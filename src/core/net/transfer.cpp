#include "core/net/transfer.hpp"

#include "core/net/download_engine.hpp"

namespace orvex::net {

std::string wire_url(std::string_view url) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view unsafe = "\"<>\\^`{|}";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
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

void set_transfer_options(CURL* easy, long connect_timeout_ms, long stall_seconds) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    // A handle removed while its name look-up still runs leaves the resolver thread behind
    // instead of waiting for it: a name server that never answers must not hold up Ctrl-C.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
}

bool FinalHead::ends_with(std::string_view line, CURL* easy) {
    if (starts_with_nocase(line, "http/")) {  // a new reply begins
        location_ = false;
        return false;
    }
    if (starts_with_nocase(line, "location:")) {
        location_ = !trim(line.substr(9)).empty();
        return false;
    }
    if (!trim(line).empty()) return false;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status_);
    if (status_ < 200) return false;  // interim reply, or a proxy's
    return !(status_ >= 300 && status_ < 400 && location_);
}

}  // namespace orvex::net
