// A pull of a dataset into its local copy: which files go, which are fetched again, which are
// new (by the two manifests' keys and etags), and the downloads of the fetched ones, many at
// once on one event loop.
#pragma once

#include "core/net/download_attempt.hpp"
#include "core/net/download_engine.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::dataset {

// A folder that cannot be created or a file that cannot be removed (the path is the message).
struct PullStepError : std::runtime_error {
    enum class Kind { folder, removal };
    PullStepError(Kind kind, std::string path) : std::runtime_error(std::move(path)), kind(kind) {}
    Kind kind;
};

struct ManifestFile {
    std::string key;
    std::string url;
    bool in_old = false;     // the previous manifest lists the key
    bool same_etag = false;  // ... with an equal etag
};

struct FileDownload {
    std::string url;
    std::string path;
};

struct PullPlan {
    std::vector<FileDownload> downloads;  // in manifest order
    std::vector<std::string> leaving;     // files of keys that left the dataset, removed at the end
    long long new_count = 0, deleted_count = 0, modified_count = 0;
};

// A pulled file is written under fs::temporary_path(path, kPartialSuffix) ("a/.b.jpg.part" for
// "a/b.jpg"), renamed onto its own name once its size is checked.
inline constexpr std::string_view kPartialSuffix = ".part";

// Every key is checked (key_segments) before any file is touched. Then, for each manifest file
// in order: a changed file that exists is counted as modified (it stays until its new content
// replaces it), a key the previous manifest lacks is counted as new, its folder is created, and
// it is fetched unless its etag is unchanged. The files of `gone` keys (in the previous manifest
// only) stay until finish_pull, so that a pull that never finishes leaves them in place; only
// one that stands where a folder of the new manifest goes is removed (and counted) now.
PullPlan prepare_pull(const std::string& dataset_path, const std::vector<std::string>& gone,
                      const std::vector<ManifestFile>& files);

// Once every download is complete: removes the leaving files that exist, each counted as deleted.
void finish_pull(PullPlan& plan);

// What the downloads ask of the event loop that runs them, besides the engine's own needs.
class PullHooks : public net::LoopHooks {
public:
    // Call PullDownloads::retry(index) `seconds` from now.
    virtual void retry_later(size_t index, double seconds) = 0;
    virtual void file_done() = 0;              // one more file complete
    virtual void in_flight(size_t count) = 0;  // downloads started and not ended
    virtual void finished() = 0;               // every file complete
};

// Up to `parallel` downloads in flight; each file is written from its first byte under its
// partial name and takes its own name only when whole; a failed attempt is tried again
// `retry_seconds` later, without limit, keeping its slot. Partial files of downloads that a
// cancel ends are removed.
class PullDownloads {
public:
    PullDownloads(PullHooks& hooks, std::vector<FileDownload> files, size_t parallel, long timeout_seconds,
                  double retry_seconds);
    ~PullDownloads();
    PullDownloads(const PullDownloads&) = delete;
    PullDownloads& operator=(const PullDownloads&) = delete;

    void start();
    void retry(size_t index);
    // Ends every transfer and forgets the pending retries; nothing is reported afterwards.
    void cancel();

    // From the loop: a socket is ready, the engine's timer is due.
    void on_socket(int fd, bool readable, bool writable);
    void on_timer();

    size_t in_flight() const { return in_flight_; }
    size_t completed() const { return completed_; }
    bool cancelled() const { return cancelled_; }

private:
    struct Job;
    void launch(size_t index);
    void settle();
    void fill();

    PullHooks& hooks_;
    net::DownloadEngine engine_;
    std::vector<FileDownload> files_;
    std::vector<std::unique_ptr<Job>> jobs_;  // by file index, while in flight
    std::vector<size_t> ended_;               // attempts that ended, handled after the engine returns
    size_t parallel_;
    long timeout_seconds_;
    double retry_seconds_;
    std::vector<bool> whole_;                 // by file index: complete under its own name
    size_t next_ = 0, in_flight_ = 0, completed_ = 0;
    int depth_ = 0;
    bool cancelled_ = false, finished_ = false;
};

// The downloads of a pull spread over a few native threads, each driving its own engine on an
// epoll loop of its own (no interpreter involved): at most `parallel` in flight in all, each
// thread starting its share of the files in manifest order. The owner learns of progress through
// `notify_fd` (an eventfd it watches: written whenever files complete or a thread ends) and reads
// the counters.
class ThreadedPull {
public:
    ThreadedPull(std::vector<FileDownload> files, size_t parallel, size_t threads, long timeout_seconds,
                 double retry_seconds, int notify_fd);
    // Stops every thread (transfers end, their partial files go) and waits for them.
    ~ThreadedPull();
    ThreadedPull(const ThreadedPull&) = delete;
    ThreadedPull& operator=(const ThreadedPull&) = delete;

    void start();
    void stop();

    size_t completed() const { return completed_.load(); }
    size_t in_flight() const;
    // Every thread has ended (all files complete, stopped, or failed).
    bool finished() const { return running_.load() == 0; }
    // What ended a thread by failing, if anything did.
    std::exception_ptr failure() const;

private:
    class Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> completed_{0};
    std::atomic<size_t> running_{0};
    int notify_fd_;
};

}  // namespace orvex::dataset
