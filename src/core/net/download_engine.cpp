/*
 * Runs many GETs on one libcurl multi handle without a thread or a wait of its own. start() ties a
 * Job to an easy handle and adds it; the loop then enters through on_socket() or on_timer(), and
 * both lead to act(), where libcurl calls the Job's header and write callbacks and these call the
 * listener. Ended transfers are collected in act() too, after libcurl has returned. Removing a
 * handle inside libcurl's own call is not allowed, so a Transfer destroyed during act() leaves its
 * Job in doomed_ until the outermost act() finishes. Handles of good transfers go to spare_ for
 * the next start().
 */
#include "core/net/download_engine.hpp"

#include "core/net/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace orvex::net {
namespace {

// The floor for the connection cache: with one transfer in flight, max(1, 4) still keeps 4 idle
// connections.
constexpr long kFewestIdleConnections = 4;
// Finished handles are kept for the next transfers: a reset handle skips libcurl's set-up and
// keeps its buffers. As many are kept as ran at once, so that a batch ending together hands
// all its handles to the next, and no more handles exist than that.
constexpr long kFewestSpareHandles = 4;
// Bytes taken from the socket at once: a small file arrives in one piece, with one write.
constexpr long kReceiveBuffer = 64 * 1024;

}  // namespace

// Must run before a handle is made: the engine's constructor and shared_link_download both call it
// first. Threads that arrive together wait here until the one set-up has ended.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only `text` is folded, so `prefix` must be in lower case: "ETag: x" matches "etag:", but a
// prefix "ETag:" would match nothing. The folding is ASCII only and ignores the locale.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The result points into the caller's bytes, so copy it before they go. " bytes 5-9/10\r\n" gives
// "bytes 5-9/10"; a text of blanks gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The engine's record of one transfer; outlives its Transfer handle while libcurl holds it.
struct Job {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    TransferListener* listener = nullptr;  // null once its Transfer is gone
    ReplyHead head;
    bool head_sent = false;
    FinalHead final_head;
    LengthLines lengths;
    bool finished = false;
    bool reusable = false;  // ended whole: its handle may serve another transfer
    std::string failure;  // why the listener ended it

    // The easy handle goes first, since it still points to the header list.
    ~Job() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }

    // Hands the final reply's head to the listener once.
    bool send_head() {
        // Set before the call, so that a listener that refuses or throws is not offered the head
        // again. An exception must not pass through libcurl's C code; it becomes a failure text
        // instead.
        head_sent = true;
        try {
            if (listener->on_head(head)) return true;
            failure = "refused by the listener";
        }
        catch (...) {
            failure = "listener failed";
        }
        return false;
    }

    // libcurl passes one whole header line per call and ends the transfer when the returned count
    // differs from the line's length. Each `return 0` is therefore a deliberate stop, with its
    // reason left in `failure` unless the listener is already gone.
    static size_t header_callback(char* data, size_t size, size_t count, void* self) {
        auto* job = static_cast<Job*>(self);
        size_t length = size * count;
        if (!job->listener) return 0;
        std::string_view line(data, length);
        // Redirects and interim replies have heads of their own; without the reset, an ETag or
        // range from one of them would be taken for the final reply's.
        if (starts_with_nocase(line, "http/")) job->head = ReplyHead{};  // a new reply begins
        if (!job->lengths.take(line)) {
            job->failure = kConflictingLengths;
            return 0;
        }
        job->head.content_length = job->lengths.length();
        if (starts_with_nocase(line, "content-range:")) {
            job->head.content_range = std::string(trim(line.substr(14)));
            return length;
        }
        if (starts_with_nocase(line, "etag:")) {
            job->head.etag = std::string(trim(line.substr(5)));
            return length;
        }
        if (starts_with_nocase(line, "last-modified:")) {
            job->head.last_modified = std::string(trim(line.substr(14)));
            return length;
        }
        // Hand the head over only when it is the final reply's.
        if (!job->final_head.ends_with(line, job->easy)) return length;
        long status = job->final_head.status();
        job->head.status = status;
        return job->send_head() ? length : 0;
    }

    // The same contract as for header lines: a count other than `length` ends the transfer, except
    // the special pause value, with which libcurl keeps the piece and offers it again.
    static size_t write_callback(char* data, size_t size, size_t count, void* self) {
        auto* job = static_cast<Job*>(self);
        size_t length = size * count;
        if (!job->listener) return 0;
        if (!job->head_sent) {  // a reply without a proper head (HTTP/0.9)
            curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &job->head.status);
            if (!job->send_head()) return 0;
        }
        try {
            switch (job->listener->on_piece(std::string_view(data, length))) {
                case TransferListener::Take::taken: return length;
                case TransferListener::Take::pause: return CURL_WRITEFUNC_PAUSE;
                case TransferListener::Take::abort: break;
            }
            job->failure = "stopped by the listener";
        }
        catch (...) {
            job->failure = "listener failed";
        }
        return 0;
    }
};

Transfer::~Transfer() { engine_.release(job_); }

// A finished job has already left the multi handle, so there is nothing to continue.
void Transfer::resume() {
    if (!job_->finished) curl_easy_pause(job_->easy, CURLPAUSE_CONT);
}

DownloadEngine::DownloadEngine(LoopHooks& hooks) : hooks_(hooks) {
    ensure_curl();
    multi_ = curl_multi_init();
    if (!multi_) throw std::bad_alloc();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &DownloadEngine::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &DownloadEngine::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

DownloadEngine::~DownloadEngine() {
    closing_ = true;  // the hooks are not called while the multi handle closes its sockets
    // Easy handles must leave the multi handle before it is cleaned up; the spare ones left it
    // when their transfers ended.
    for (Job* job : doomed_) {
        if (!job->finished) curl_multi_remove_handle(multi_, job->easy);
        delete job;
    }
    for (void* easy : spare_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
}

// When libcurl is done with a socket it passes CURL_POLL_REMOVE, which matches none of the tests
// below, so the hook gets false for both and stops watching. An exception from the hook becomes
// -1, libcurl's sign for a failed callback.
int DownloadEngine::socket_callback(void*, int fd, int what, void* self, void*) {
    auto* engine = static_cast<DownloadEngine*>(self);
    if (engine->closing_) return 0;
    try {
        engine->hooks_.watch(fd, what == CURL_POLL_IN || what == CURL_POLL_INOUT,
                             what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    }
    catch (...) {
        return -1;
    }
    return 0;
}

int DownloadEngine::timer_callback(void*, long milliseconds, void* self) {
    auto* engine = static_cast<DownloadEngine*>(self);
    if (engine->closing_) return 0;
    try {
        engine->hooks_.set_timer(milliseconds);
    }
    catch (...) {
        return -1;
    }
    return 0;
}

// Until job.release() at the end, the unique_ptr owns the handle and the header list, so each
// throw on the way frees both.
std::unique_ptr<Transfer> DownloadEngine::start(const TransferRequest& request, TransferListener& listener) {
    auto job = std::make_unique<Job>();
    job->listener = &listener;
    if (!spare_.empty()) {
        job->easy = spare_.back();
        spare_.pop_back();
    } else {
        job->easy = curl_easy_init();
    }
    CURL* easy = job->easy;
    if (!easy) throw std::bad_alloc();
    curl_easy_setopt(easy, CURLOPT_URL, wire_url(request.url).c_str());
    // Lets act() find the Job again from the bare easy handle in a completion message.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, job.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Job::write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, job.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Job::header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, job.get());
    set_transfer_options(easy, request.connect_timeout_seconds * 1000, request.stall_timeout_seconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    for (const std::string& header : request.headers) {
        // libcurl does not copy this list, so the Job keeps it as long as the handle uses it. A
        // failed append leaves the old list intact in job->headers, where ~Job frees it.
        curl_slist* grown = curl_slist_append(job->headers, header.c_str());
        if (!grown) throw std::bad_alloc();
        job->headers = grown;
    }
    if (job->headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, job->headers);
    // Adding does no waiting: libcurl asks for a timer through timer_callback, and the transfer
    // gets going when the loop calls on_timer().
    CURLMcode code = curl_multi_add_handle(multi_, easy);
    if (code != CURLM_OK) throw std::runtime_error(curl_multi_strerror(code));
    ++active_;
    // libcurl's own cache size follows the transfers in flight (4 each): as a batch ends it
    // shrinks and closes the connections the next batch would reuse. Ours keeps as many as
    // ran at once.
    if (static_cast<long>(active_) > idle_connections_) {
        // A peak that never falls: after 10 transfers at once, a later batch of 3 leaves it at 10.
        idle_connections_ = static_cast<long>(active_);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(idle_connections_, kFewestIdleConnections));
    }
    return std::unique_ptr<Transfer>(new Transfer(*this, job.release()));
}

// `finished` means both out of the multi handle and no longer counted in active_, so a second call
// does nothing. Never call this from within a libcurl callback.
void DownloadEngine::remove(Job& job) {
    if (job.finished) return;
    job.finished = true;
    --active_;
    curl_multi_remove_handle(multi_, job.easy);
}

// The listener is cleared first, so that callbacks still to come for this job see null and stop. A
// parked job stays allocated because libcurl, or a completion message not yet read, may still
// refer to it.
void DownloadEngine::release(Job* job) {
    job->listener = nullptr;
    if (acting_ > 0 && !job->finished) {
        doomed_.push_back(job);
        return;
    }
    remove(*job);
    discard(job);
}

void DownloadEngine::discard(Job* job) {
    if (job->reusable && static_cast<long>(spare_.size()) < std::max(idle_connections_, kFewestSpareHandles)) {
        // The reset drops the pointers to this Job and its header list before both are freed.
        // Clearing job->easy then keeps ~Job from cleaning up the handle that spare_ now holds.
        curl_easy_reset(job->easy);
        spare_.push_back(job->easy);
        job->easy = nullptr;
    }
    delete job;
}

void DownloadEngine::on_socket(int fd, bool readable, bool writable) {
    act(fd, (readable ? CURL_CSELECT_IN : 0) | (writable ? CURL_CSELECT_OUT : 0));
}

void DownloadEngine::on_timer() { act(CURL_SOCKET_TIMEOUT, 0); }

void DownloadEngine::act(int fd, int events) {
    // A count, not a flag: if a listener's call leads back into act(), only the outermost call
    // empties doomed_.
    ++acting_;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Copied now because the message does not survive curl_multi_remove_handle, which remove()
        // calls.
        CURLcode result = message->data.result;
        Job* job = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
        if (!job || job->finished) continue;
        job->reusable = result == CURLE_OK && job->failure.empty();
        remove(*job);
        if (!job->listener) continue;  // dropped meanwhile; deleted below
        // The listener's own reason wins over libcurl's, which would only report a generic write
        // error. Both values are locals because on_done() may destroy the Transfer and with it the
        // Job; `job` must not be used after that call.
        std::string error = !job->failure.empty() ? job->failure
                            : result != CURLE_OK  ? std::string(curl_easy_strerror(result))
                                                  : std::string();
        bool lasting = lasting_transfer_error(job->easy, result);
        // An exception from one listener is dropped here, so that the ends of the other transfers
        // are still delivered.
        try {
            job->listener->on_done(error, lasting);
        }
        catch (...) {
        }
    }
    if (--acting_ == 0) {
        std::vector<Job*> doomed;
        // The jobs are moved out first, so the loop does not depend on doomed_ staying unchanged.
        // remove() does nothing for a job whose end was already read above.
        doomed.swap(doomed_);
        for (Job* job : doomed) {
            remove(*job);
            discard(job);
        }
    }
}

}  // namespace orvex::net
