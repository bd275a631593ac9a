// A pull of a dataset into its local copy: which files go, which are fetched again, which are
// new (by the two manifests' keys and etags), and the downloads of the fetched ones, many at
// once on one event loop.
#pragma once

#include "core/dataset/manifest_records.hpp"
#include "core/dataset/paths.hpp"
#include "core/fs/write_back.hpp"
#include "core/net/download_attempt.hpp"
#include "core/net/download_engine.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::dataset {

// A folder that cannot be created or a file that cannot be removed (the path is the message, its
// key shown as keys are).
struct PullStepError : std::runtime_error {
    enum class Kind { folder, removal };
    PullStepError(Kind kind, std::string path) : std::runtime_error(std::move(path)), kind(kind) {}
    Kind kind;
};

// A file of the pull that waiting cannot bring: its destination cannot be written (no space, a
// name too long, its folder gone, ...) or its URL is one libcurl may not fetch. The message is
// one line naming the file and the cause.
struct PullFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a pulled file cannot be written unnamed, it is written under fs::temporary_path(path,
// kPartialSuffix) ("a/.b.jpg.part" for "a/b.jpg"), renamed onto its own name once its size is
// checked; an unnamed file replaces an existing one through that name too.
inline constexpr std::string_view kPartialSuffix = ".part";

// Paths in one string: the files of keys that left the dataset.
class PathList {
public:
    void push_back(std::string_view path) {
        text_.append(path);
        ends_.push_back(text_.size());
    }
    size_t size() const { return ends_.size(); }
    std::string_view operator[](size_t i) const {
        size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(start, ends_[i] - start);
    }
    void clear() {
        text_.clear();
        text_.shrink_to_fit();
        ends_.clear();
        ends_.shrink_to_fit();
    }

private:
    std::string text_;
    std::vector<size_t> ends_;
};

// The work of a pull: `downloads` are record numbers of the new manifest, in manifest order.
struct PullPlan {
    std::vector<uint32_t> downloads;
    PathList leaving;  // files of keys that left the dataset, removed once the downloads are complete
    size_t key_at = 0;  // where the keys start in those paths (for messages)
    long long new_count = 0, deleted_count = 0, modified_count = 0;
};

// The passes of a pull over the compared manifests (their keys already checked). For each file
// of `now` in order: a changed file that exists is counted as modified (it stays until its new
// content replaces it), a key the earlier manifest lacks is counted as new, its folder is
// created, and it is fetched unless its etag is unchanged. The files of gone and stray keys
// stay until finish_pull, so that a pull that never finishes leaves them in place; only one
// that stands where a folder of the new manifest goes is removed (and counted) now.
PullPlan prepare_pull(const std::string& dataset_path, const ManifestRecords* old, const ManifestRecords& now,
                      const ManifestComparison& comparison);

// Once every download is complete: removes the leaving files that exist, each counted as deleted.
void finish_pull(PullPlan& plan);

// The files a pull fetches: record numbers of the new manifest's records. Each file's URL and
// path are made when its download needs them, so the pull never holds them all at once.
class PullFiles {
public:
    PullFiles(std::shared_ptr<const ManifestRecords> records, std::string dataset_path, std::vector<uint32_t> numbers)
        : records_(std::move(records)), dataset_path_(std::move(dataset_path)), numbers_(std::move(numbers)) {}
    size_t size() const { return numbers_.size(); }
    std::string url(size_t i) const { return std::string(records_->url(numbers_[i])); }
    std::string path(size_t i) const { return record_path(dataset_path_, *records_, numbers_[i]); }
    std::string_view key(size_t i) const { return records_->key(numbers_[i]); }
    // The file's path for a message: its key shown as keys are (at most 200 characters of it).
    std::string shown_path(size_t i) const { return dataset::shown_path(path(i), key_start(dataset_path_)); }

private:
    std::shared_ptr<const ManifestRecords> records_;
    std::string dataset_path_;
    std::vector<uint32_t> numbers_;
};

// What the downloads ask of the event loop that runs them, besides the engine's own needs.
class PullHooks : public net::LoopHooks {
public:
    // Call PullDownloads::retry(index) `seconds` from now.
    virtual void retry_later(size_t index, double seconds) = 0;
    virtual void file_done() = 0;              // one more file complete
    virtual void in_flight(size_t count) = 0;  // downloads started and not ended
    virtual void finished() = 0;               // every file complete
    // One line about a file that is tried again (from its second retry on: why).
    virtual void tell(std::string line) = 0;
};

// The files `first`, `first + stride`, ... of `files`, up to `parallel` downloads in flight.
// Each file is written from its first byte as an unnamed file in its folder (or, where the file
// system has none, under its partial name) and takes its own name only when whole; a failed
// attempt is tried again `retry_seconds` later, without limit, keeping its slot, unless
// waiting cannot clear its failure: then PullFileError is thrown out of the call that met it.
// Partial files of downloads that a cancel ends are removed. Indexes are this share's.
class PullDownloads {
public:
    // `unnamed_files` false: every file is written under its partial name, as on a file
    // system without unnamed files.
    // `write_back`: where each complete file goes to have its write-back started.
    PullDownloads(PullHooks& hooks, const PullFiles& files, size_t first, size_t stride, size_t parallel,
                  long timeout_seconds, double retry_seconds, bool unnamed_files = true,
                  fs::WriteBack* write_back = nullptr);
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
    // The number in `files_` of this share's file `index`.
    size_t file(size_t index) const { return first_ + index * stride_; }

    PullHooks& hooks_;
    net::DownloadEngine engine_;
    const PullFiles& files_;
    size_t first_, stride_, count_;
    std::vector<std::unique_ptr<Job>> jobs_;  // by file index, while in flight
    std::vector<size_t> ended_;               // attempts that ended, handled after the engine returns
    size_t parallel_;
    long timeout_seconds_;
    double retry_seconds_;
    std::vector<bool> whole_;                 // by file index: complete under its own name
    std::vector<uint32_t> failures_;          // by file index: failed attempts so far
    size_t next_ = 0, in_flight_ = 0, completed_ = 0;
    int depth_ = 0;
    bool cancelled_ = false, finished_ = false;
    bool unnamed_files_;  // until the file system turns out to have none
    fs::WriteBack* write_back_;
};

// The downloads of a pull spread over a few native threads, each driving its own engine on an
// epoll loop of its own (no interpreter involved): at most `parallel` in flight in all, each
// thread starting its share of the files in manifest order. The owner learns of progress through
// `notify_fd` (an eventfd it watches: written when files complete and the last notice was taken,
// and when a thread ends) and reads the counters.
class ThreadedPull {
public:
    ThreadedPull(PullFiles files, size_t parallel, size_t threads, long timeout_seconds, double retry_seconds,
                 int notify_fd, bool unnamed_files = true);
    // Stops every thread (transfers end, their partial files go) and waits for them.
    ~ThreadedPull();
    ThreadedPull(const ThreadedPull&) = delete;
    ThreadedPull& operator=(const ThreadedPull&) = delete;

    void start();
    void stop();

    // The owner has read `notify_fd`: the next completion writes to it again. Called before
    // the counters are read, so that none goes unnoticed.
    void notice_taken() { notice_pending_.store(false); }
    size_t completed() const { return completed_.load(); }
    size_t in_flight() const;
    // Every thread has ended (all files complete, stopped, or failed).
    bool finished() const { return running_.load() == 0; }
    // What ended a thread by failing, if anything did (it stops the others).
    std::exception_ptr failure() const;
    // The lines the threads had to tell since the last call (see PullHooks::tell).
    std::vector<std::string> take_lines();

private:
    class Worker;
    PullFiles files_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> completed_{0};
    std::atomic<size_t> running_{0};
    std::atomic<bool> notice_pending_{false};
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    int notify_fd_;
    bool unnamed_files_;
    fs::WriteBack write_back_;  // the threads' complete files
};

}  // namespace orvex::dataset
