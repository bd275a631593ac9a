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

bool peer_failure(CURL* easy, CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_TOO_MANY_REDIRECTS:  // a redirect loop never reaches a reply either
            return true;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_OUT_OF_MEMORY: {
            // Only what the peer sent on a connection made: an HTTP/0.9 reply has no status
            // line (a redirect to another scheme has one), an oversized head fails as "out
            // of memory" in libcurl before 8.6.
            char* address = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address);
            if (!address || !*address) return false;
            if (code == CURLE_OUT_OF_MEMORY) return true;
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            return status == 0;
        }
        default:
#if LIBCURL_VERSION_NUM >= 0x080600
            if (code == CURLE_TOO_LARGE) return true;
#endif
            return false;
    }
}

bool LengthLines::take(std::string_view line) {
    if (starts_with_nocase(line, "http/")) {  // a new reply begins
        length_ = -1;
        return true;
    }
    if (!starts_with_nocase(line, "content-length:")) return true;
    std::string_view values = line.substr(15);
    // "n" or a list "n, n": every element the same number.
    for (;;) {
        size_t comma = values.find(',');
        std::string_view value = trim(values.substr(0, comma));
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        long long parsed = std::stoll(std::string(value));
        if (length_ >= 0 && parsed != length_) return false;
        length_ = parsed;
        if (comma == std::string_view::npos) return true;
        values.remove_prefix(comma + 1);
    }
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
