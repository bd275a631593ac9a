// Many HTTP downloads at once on one thread: libcurl's multi interface driven by an outside
// event loop. The loop watches the sockets and the one timer the engine asks for (LoopHooks)
// and reports readiness back; each transfer tells its listener about the reply head, every
// body piece and its end, all on the loop's thread.
#pragma once

#include "core/net/transfer_policy.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::net {

// libcurl's process-wide set-up, done once.
void ensure_curl();

// Header-line helpers shared by the downloads.
bool starts_with_nocase(std::string_view text, std::string_view lower_prefix);
std::string_view trim(std::string_view text);  // blanks and the line end

// What the engine asks of the event loop that drives it.
class LoopHooks {
public:
    virtual ~LoopHooks() = default;
    // Watch `fd` for reading and/or writing; both false: stop watching it.
    virtual void watch(int fd, bool read, bool write) = 0;
    // Call DownloadEngine::on_timer once, `milliseconds` from now, replacing any earlier
    // request; negative: cancel the pending call.
    virtual void set_timer(long milliseconds) = 0;
};

struct ReplyHead {
    long status = 0;
    long long content_length = -1;  // -1: the reply announces none
    std::string content_range;      // the "Content-Range" value, if any
    std::string etag;               // the "ETag" value, if any
    std::string last_modified;      // the "Last-Modified" value, if any
};

class TransferListener {
public:
    enum class Take { taken, pause, abort };
    virtual ~TransferListener() = default;
    // The head of the final reply (after redirects). False ends the transfer as failed.
    virtual bool on_head(const ReplyHead& head) = 0;
    // One body piece. `pause` leaves it untaken: it is offered again after Transfer::resume().
    virtual Take on_piece(std::string_view piece) = 0;
    // The end: `error` is empty when the whole reply arrived. `lasting`: no later try of the
    // same request can succeed (a scheme other than http and https, a malformed URL). Called
    // once, last.
    virtual void on_done(const std::string& error, bool lasting) = 0;
};

struct TransferRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    long connect_timeout_seconds = kTimeoutSeconds;
    long stall_timeout_seconds = kTimeoutSeconds;  // a transfer that receives nothing for this long fails
};

class DownloadEngine;
struct Job;

// One request in flight. Destroying it before its end cancels it; that is safe at any time,
// even from code that an engine callback runs.
class Transfer {
public:
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Continues after the listener asked for a pause; the untaken piece comes again.
    void resume();

private:
    friend class DownloadEngine;
    Transfer(DownloadEngine& engine, Job* job) : engine_(engine), job_(job) {}
    DownloadEngine& engine_;
    Job* job_;
};

class DownloadEngine {
public:
    explicit DownloadEngine(LoopHooks& hooks);
    // Every transfer must be gone first.
    ~DownloadEngine();
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    // Starts a GET; the listener must outlive the returned transfer.
    std::unique_ptr<Transfer> start(const TransferRequest& request, TransferListener& listener);

    // Called by the loop: `fd` is ready, or the requested timer is due.
    void on_socket(int fd, bool readable, bool writable);
    void on_timer();

    // Transfers started and not yet ended.
    size_t active() const { return active_; }

private:
    friend class Transfer;
    static int socket_callback(void* easy, int fd, int what, void* self, void* socket_data);
    static int timer_callback(void* multi, long milliseconds, void* self);
    void act(int fd, int events);
    void remove(Job& job);
    void release(Job* job);
    void discard(Job* job);  // deletes a removed job, keeping its handle for reuse

    LoopHooks& hooks_;
    void* multi_ = nullptr;  // CURLM
    size_t active_ = 0;
    int acting_ = 0;            // inside libcurl: handles cannot be removed now
    std::vector<Job*> doomed_;  // transfers dropped meanwhile, removed afterwards
    bool closing_ = false;
    long idle_connections_ = 0;  // most transfers in flight at once: idle connections kept
    std::vector<void*> spare_;   // reset handles (CURL) of finished transfers
};

}  // namespace orvex::net
