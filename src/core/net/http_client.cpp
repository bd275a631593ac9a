#include "core/net/http_client.hpp"

#include "core/net/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

namespace orvex::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHookInterval = std::chrono::milliseconds(50);

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_line_break(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

void validate_header(const std::pair<std::string, std::string>& header) {
    const std::string& name = header.first;
    bool bad_name = name.empty() || has_line_break(name) ||
                    name.find_first_of(": \t") != std::string::npos;
    if (bad_name) throw RequestError("invalid header name", true);
    if (has_line_break(header.second)) throw RequestError("invalid value for header " + name, true);
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist make_header_list(const Headers& headers) {
    Slist list;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw RequestError("out of memory");
        list.release();
        list.reset(grown);
    };
    bool caller_expect = false, caller_type = false;
    for (const auto& header : headers) {
        validate_header(header);
        // "Name:" would make libcurl drop the header; "Name;" sends it with an empty value.
        append(header.second.empty() ? header.first + ";" : header.first + ": " + header.second);
        if (curl_strequal(header.first.c_str(), "Expect")) caller_expect = true;
        if (curl_strequal(header.first.c_str(), "Content-Type")) caller_type = true;
    }
    // No "Expect: 100-continue" round trip before the body, and no form type the caller
    // did not name.
    if (!caller_expect) append("Expect:");
    if (!caller_type) append("Content-Type:");
    return list;
}

bool has_body_always(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// The reply body goes into one buffer: sized from Content-Length at its first bytes when the
// reply gives one, so a large body is never copied to grow.
struct BodySink {
    CURL* easy;
    std::string* body;
    std::exception_ptr failure;  // no exception may cross libcurl's frames
    LengthLines lengths;
    bool conflicting_lengths = false;
};

size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (sink->lengths.take(std::string_view(data, size * count))) return size * count;
    sink->conflicting_lengths = true;
    return 0;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t bytes = size * count;
    try {
        if (sink->body->empty()) {
            curl_off_t length = -1;
            curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length > 0) {
                try {
                    sink->body->reserve(static_cast<size_t>(length));
                } catch (const std::bad_alloc&) {
                    // A length announced beyond what can be had: grow as the bytes come.
                } catch (const std::length_error&) {
                }
            }
        }
        sink->body->append(data, bytes);
        return bytes;
    } catch (...) {
        sink->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

}  // namespace

struct HttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    char error[CURL_ERROR_SIZE] = {};

    // The handles, made on first use: libcurl is opened by the first request, not by the
    // client's construction.
    void open() {
        if (easy && multi) return;
        global_init();
        if (!multi) multi = curl_multi_init();
        if (!easy) easy = curl_easy_init();
        if (!easy || !multi) throw RequestError("could not create an HTTP handle");
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() {
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
    if (impl_->easy) curl_easy_cleanup(impl_->easy);
}

Response HttpClient::perform(const Request& request, const Options& options) {
    impl_->open();
    CURL* easy = impl_->easy;
    Slist headers = make_header_list(request.headers);
    Response response;

    curl_easy_reset(easy);
    impl_->error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl_->error);
    curl_easy_setopt(easy, CURLOPT_URL, wire_url(request.url).c_str());
    set_transfer_options(easy, static_cast<long>(options.connect_timeout.count()),
                         static_cast<long>(options.low_speed_time.count()));
    if (!options.ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    // A body goes with every method, GET included; an empty one is no body at all, except
    // for the methods that always carry one ("Content-Length: 0"). A plain POST keeps
    // libcurl's own redirect rules; any other method name is sent as given.
    if (!request.body.empty() || has_body_always(request.method)) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    BodySink sink{easy, &response.body, nullptr, {}};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);

    CURLMcode added = curl_multi_add_handle(impl_->multi, easy);
    if (added != CURLM_OK) throw RequestError(curl_multi_strerror(added));
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{impl_->multi, easy};

    Clock::time_point start = Clock::now();
    auto next_hook = start + kHookInterval;
    for (;;) {
        int running = 0;
        CURLMcode step = curl_multi_perform(impl_->multi, &running);
        if (step != CURLM_OK) throw RequestError(curl_multi_strerror(step));
        if (running == 0) break;
        // libcurl's stall window sees silence only: a reply that trickles in steadily is ended
        // here, once it has had the stall limit and a second per kLeastBytesPerSecond it moved.
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double grace = static_cast<double>(options.low_speed_time.count());
        if (elapsed > grace) {
            curl_off_t received = 0, sent = 0;
            curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
            double moved = static_cast<double>(received + sent);
            if (moved < (elapsed - grace) * static_cast<double>(kLeastBytesPerSecond))
                throw ConnectionError("the reply came too slowly: " + std::to_string(received) + " bytes in " +
                                      std::to_string(static_cast<long>(elapsed)) + " s");
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_hook - Clock::now());
        int wait_ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, kHookInterval.count()));
        step = curl_multi_poll(impl_->multi, nullptr, 0, wait_ms, nullptr);
        if (step != CURLM_OK) throw RequestError(curl_multi_strerror(step));
        if (options.abort_hook && Clock::now() >= next_hook) {
            next_hook = Clock::now() + kHookInterval;
            if (options.abort_hook()) throw Aborted();
        }
    }

    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(impl_->multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    if (sink.failure) std::rethrow_exception(sink.failure);
    if (sink.conflicting_lengths) throw ConnectionError(std::string(kConflictingLengths));
    if (result != CURLE_OK) {
        std::string text = impl_->error[0] ? impl_->error : curl_easy_strerror(result);
        if (peer_failure(easy, result)) throw ConnectionError(text);
        throw RequestError(text, lasting_transfer_error(easy, result));
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

ClientPool::Lease ClientPool::lease() {
    std::unique_ptr<HttpClient> client;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            client = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!client) client = std::make_unique<HttpClient>();
    return Lease(*this, std::move(client));
}

void ClientPool::give_back(std::unique_ptr<HttpClient> client) {
    std::unique_lock lock(mutex_);
    if (idle_.size() < kIdleKept) {
        idle_.push_back(std::move(client));
        return;
    }
    lock.unlock();  // a surplus client closes outside the lock
}

}  // namespace orvex::net
