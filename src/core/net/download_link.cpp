/*
 * Fetches one file on the calling thread with a single easy handle and at most two GETs. The
 * header callback decides what becomes of each reply: a confirmation cookie or an error status
 * stops it before its body, otherwise the sink is told and the body callback passes the bytes on.
 * Callbacks can tell libcurl only to go on or stop, so they leave their reasons in a shared
 * Exchange, which shared_link_download reads after each request to send the confirmed one, throw
 * or return.
 */
#include "core/net/download_link.hpp"

#include "core/net/download_engine.hpp"

#include "core/net/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

namespace orvex::net {
namespace {

using Clock = std::chrono::steady_clock;

// Lives through both requests and belongs to one call of shared_link_download. The callbacks get
// it as their user pointer.
struct Exchange {
    CURL* easy = nullptr;
    const SharedLinkSink* sink = nullptr;
    bool first = true;                 // the unconfirmed request
    std::vector<std::string> cookies;  // "name=value" of the current reply, in order
    std::string token;
    bool confirm = false;  // the first reply asked for confirmation: its body is dropped
    long status = 0;
    FinalHead final_head;
    LengthLines lengths;
    bool conflicting_lengths = false;
    std::exception_ptr failure;
    Clock::time_point last_wait = Clock::now();
};

// Percent-encodes a query value, so that it cannot add parameters of its own: "a b&c" becomes
// "a%20b%26c". If libcurl fails to encode, the result is empty.
std::string escaped(CURL* easy, const std::string& text) {
    char* escaped = curl_easy_escape(easy, text.c_str(), static_cast<int>(text.size()));
    std::string result = escaped ? escaped : "";
    curl_free(escaped);
    return result;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    // Each redirect hop starts a new list, so only the cookies of the final reply can ask for
    // confirmation.
    if (starts_with_nocase(line, "http/")) exchange->cookies.clear();
    if (!exchange->lengths.take(line)) {
        exchange->conflicting_lengths = true;
        return 0;
    }
    if (starts_with_nocase(line, "set-cookie:")) {
        std::string_view value = trim(line.substr(11));
        // Keeps the pair and drops the attributes: "a=b; Path=/" gives "a=b".
        exchange->cookies.emplace_back(value.substr(0, value.find(';')));
        return length;
    }
    if (!exchange->final_head.ends_with(line, exchange->easy)) return length;
    long status = exchange->final_head.status();
    exchange->status = status;
    if (exchange->first) {
        for (const std::string& cookie : exchange->cookies) {
            std::string_view text = trim(cookie);
            // Only the name is tested, and only its start: "download_warning_1=xyz" gives the
            // token "xyz", while "x=download_warning" is passed over.
            if (text.substr(0, text.find('=')).rfind("download_warning", 0) != 0) continue;
            size_t equals = text.find('=');
            exchange->token = equals == std::string_view::npos ? "" : std::string(text.substr(equals + 1));
            break;  // only the first such cookie counts
        }
        // An empty token asks for nothing, and the reply is then handled as the file itself.
        if (!exchange->token.empty()) {
            exchange->confirm = true;
            return 0;  // stop here: this body is not the file
        }
    }
    // Stops before on_reply, so the sink never sees the head or body of an error page.
    if (status >= 400) return 0;
    try {
        exchange->sink->on_reply();
    }
    catch (...) {
        exchange->failure = std::current_exception();
        return 0;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    size_t length = size * count;
    try {
        // Cuts libcurl's block to the sink's size: 2500 bytes at 1024 go out as 1024, 1024 and
        // 452. A piece_size of 0 passes the block whole; used as the step, it would loop forever.
        size_t piece = exchange->sink->piece_size ? exchange->sink->piece_size : length;
        for (size_t offset = 0; offset < length; offset += piece)
            exchange->sink->on_piece(std::string_view(data + offset, std::min(piece, length - offset)));
    }
    catch (...) {
        exchange->failure = std::current_exception();
        return 0;
    }
    return length;
}

// libcurl calls this at its own pace, often in quick succession, so calls less than 50 ms after
// the last on_wait are skipped: of calls at 30, 60 and 90 ms, only the one at 60 gets through. A
// nonzero return ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* exchange = static_cast<Exchange*>(user);
    if (!exchange->sink->on_wait) return 0;
    Clock::time_point now = Clock::now();
    if (now - exchange->last_wait < std::chrono::milliseconds(50)) return 0;
    exchange->last_wait = now;
    try {
        exchange->sink->on_wait();
    }
    catch (...) {
        exchange->failure = std::current_exception();
        return 1;
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

void shared_link_download(const SharedLinkRequest& request, const SharedLinkSink& sink) {
    ensure_curl();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw std::bad_alloc();
    Exchange exchange;
    exchange.easy = easy.get();
    exchange.sink = &sink;
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");  // a session: replies' cookies go back
    set_transfer_options(handle, request.timeout_seconds * 1000, request.timeout_seconds);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    // Progress calls are off by default in libcurl; without this on_progress would not run.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    std::string url = request.endpoint + "&id=" + escaped(handle, request.id);
    for (;;) {
        curl_easy_setopt(handle, CURLOPT_URL, wire_url(url).c_str());
        CURLcode code = curl_easy_perform(handle);
        // The order of these checks matters. A stop made by a callback also gives a libcurl error
        // code, so the recorded reasons come first: a 404 is reported as "HTTP status 404", not as
        // a failed write. The code itself counts only when none of them applies.
        if (exchange.failure) std::rethrow_exception(exchange.failure);
        if (exchange.first && exchange.confirm) {
            // From now on cookies are no longer examined, so a service that keeps asking cannot
            // cause a third request.
            exchange.first = false;
            url += "&confirm=" + escaped(handle, exchange.token);
            continue;
        }
        if (exchange.conflicting_lengths) throw LinkError{LinkError::connection, std::string(kConflictingLengths)};
        if (exchange.status >= 400) throw LinkError{LinkError::status, "HTTP status " + std::to_string(exchange.status)};
        if (code != CURLE_OK) throw LinkError{LinkError::connection, curl_easy_strerror(code)};
        return;
    }
}

}  // namespace orvex::net
