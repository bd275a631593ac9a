#include "core/dataset/pull.hpp"

#include "core/common/parallel.hpp"
#include "core/net/transfer_policy.hpp"

#include "core/dataset/manifest_records.hpp"
#include "core/dataset/paths.hpp"
#include "core/fs/files.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <unordered_set>

namespace orvex::dataset {

namespace {

constexpr unsigned kRemovalThreads = 8;

std::string partial_path(const std::string& path) { return fs::temporary_path(path, kPartialSuffix); }

void remove_pulled(const std::string& path, size_t key_at) {
    try {
        fs::remove_file(path);
    } catch (...) {
        throw PullStepError(PullStepError::Kind::removal, shown_path(path, key_at));
    }
}


}  // namespace

PullPlan prepare_pull(const std::string& dataset_path, const ManifestRecords* old, const ManifestRecords& now,
                      const ManifestComparison& comparison) {
    using State = ManifestComparison::State;
    PullPlan plan;
    plan.key_at = key_start(dataset_path);
    // The keys were checked by the comparison; most are file names as they stand.
    auto path = [&](const ManifestRecords& records, size_t i) {
        if (records.flags(i) & ManifestRecords::key_surrogate) return key_path(dataset_path, records.path_key(i));
        return key_path(dataset_path, records.key(i));
    };
    // A file that left the dataset where a folder of the new manifest goes must go first.
    std::unordered_set<std::string_view> folders;
    if (!comparison.gone.empty() || !comparison.stray.empty())
        for_each_folder(now, [&](std::string_view folder, size_t) { folders.insert(folder); });
    // ... and so must one below a folder whose name a new file takes ("a/b" leaving, "a" coming),
    // with the folders it leaves empty up to that name.
    std::vector<std::string> emptied;
    auto leave = [&](std::string_view key, std::string file) {
        size_t taken = std::string_view::npos;
        for (size_t slash = key.find('/'); slash != std::string_view::npos && taken == std::string_view::npos;
             slash = key.find('/', slash + 1))
            if (now.find(key.substr(0, slash))) taken = slash;
        if (folders.count(key) == 0 && taken == std::string_view::npos) {
            plan.leaving.push_back(file);
            return;
        }
        if (fs::is_file(file)) {
            remove_pulled(file, plan.key_at);
            ++plan.deleted_count;
        }
        if (taken == std::string_view::npos) return;
        size_t top = file.size() - (key.size() - taken);  // the end of the folder the new file replaces
        for (size_t end = file.rfind('/'); end != std::string::npos && end >= top; end = file.rfind('/', end - 1))
            emptied.push_back(file.substr(0, end));
    };
    for (uint32_t k : comparison.gone) leave(old->key(k), path(*old, k).first);
    for (std::string_view key : comparison.stray) leave(key, key_path(dataset_path, key).first);
    // Deepest first; a folder that holds other files stays (the new file's write then says so).
    std::sort(emptied.begin(), emptied.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
    for (const std::string& folder : emptied) ::rmdir(folder.c_str());
    std::unordered_set<std::string> made;  // folders already created in this pass
    std::string last;                      // ... the last of them
    for (size_t i = 0; i < now.size(); ++i) {
        auto [file, folder_size] = path(now, i);
        uint8_t state = comparison.state[i];
        if (state == State::changed && fs::is_file(file)) ++plan.modified_count;
        if (state == State::added) ++plan.new_count;
        std::string_view folder = std::string_view(file).substr(0, folder_size);
        if (folder != last) {
            last.assign(folder);
            if (made.insert(last).second) {
                try {
                    fs::create_folders(last);
                } catch (...) {
                    throw PullStepError(PullStepError::Kind::folder, shown_path(last, plan.key_at));
                }
            }
        }
        if (state != State::same) plan.downloads.push_back(uint32_t(i));
    }
    return plan;
}

void finish_pull(PullPlan& plan) {
    // A removal mostly waits for the disk: a few at once.
    std::atomic<long long> deleted{0};
    for_each_parallel(plan.leaving.size(), kRemovalThreads, [&](size_t k) {
        std::string path(plan.leaving[k]);
        if (!fs::is_file(path)) return;
        remove_pulled(path, plan.key_at);
        deleted.fetch_add(1);
    });
    plan.deleted_count += deleted.load();
    plan.leaving.clear();
}

struct PullDownloads::Job {
    // The file being written: unnamed until it is whole (-1: written under its partial name).
    int unnamed = -1;
    std::unique_ptr<net::DownloadAttempt> attempt;
    std::unique_ptr<net::Transfer> transfer;
    ~Job() {
        transfer.reset();  // the transfer ends before its attempt, and the attempt before its file
        attempt.reset();
        if (unnamed >= 0) ::close(unnamed);
    }
};

PullDownloads::PullDownloads(PullHooks& hooks, const PullFiles& files, size_t first, size_t stride,
                             size_t parallel, long timeout_seconds, double retry_seconds, bool unnamed_files,
                             fs::WriteBack* write_back)
    : hooks_(hooks), engine_(hooks), files_(files), first_(first), stride_(stride == 0 ? 1 : stride),
      count_(first < files.size() ? (files.size() - first + stride_ - 1) / stride_ : 0), jobs_(count_),
      parallel_(parallel == 0 ? 1 : parallel), timeout_seconds_(timeout_seconds), retry_seconds_(retry_seconds),
      whole_(count_), failures_(count_), unnamed_files_(unnamed_files), write_back_(write_back) {}

PullDownloads::~PullDownloads() { cancel(); }

void PullDownloads::start() {
    ++depth_;
    fill();
    --depth_;
    settle();
}

void PullDownloads::fill() {
    while (!cancelled_ && next_ < count_ && in_flight_ < parallel_) {
        ++in_flight_;
        launch(next_++);
    }
    if (!cancelled_) hooks_.in_flight(in_flight_);
    if (!cancelled_ && !finished_ && completed_ == count_) {
        finished_ = true;
        hooks_.finished();
    }
}

void PullDownloads::launch(size_t index) {
    net::AttemptOptions options;
    options.url = files_.url(file(index));
    std::string path = files_.path(file(index));
    options.destination = partial_path(path);
    options.timeout_seconds = timeout_seconds_;
    auto job = std::make_unique<Job>();
    // Where the file system has unnamed files, a download is one of them until it is whole, and
    // a pull that dies leaves nothing of it; it is then linked under its name (one change of its
    // folder, where the partial name takes three).
    if (unnamed_files_) {
        try {
            job->unnamed = fs::open_unnamed(path.substr(0, path.rfind('/')));
            if (job->unnamed < 0) unnamed_files_ = false;  // the file system has none
        } catch (const std::exception&) {
            // This file's folder cannot take a file: opening the partial name reports why.
        }
        options.destination_fd = job->unnamed;
    }
    job->attempt = std::make_unique<net::DownloadAttempt>(std::move(options), [this, index] {
        ended_.push_back(index);
    });
    Job& placed = *(jobs_[index] = std::move(job));
    placed.transfer = engine_.start(placed.attempt->request(), *placed.attempt);
}

void PullDownloads::retry(size_t index) {
    if (cancelled_ || index >= jobs_.size()) return;
    ++depth_;
    launch(index);
    --depth_;
    settle();
}

void PullDownloads::cancel() {
    cancelled_ = true;
    ended_.clear();
    for (auto& job : jobs_) job.reset();  // every transfer goes before the engine, and before its file
    for (size_t i = 0; i < next_; ++i)
        if (!whole_[i]) ::unlink(partial_path(files_.path(file(i))).c_str());
    next_ = 0;
}

void PullDownloads::on_socket(int fd, bool readable, bool writable) {
    ++depth_;
    engine_.on_socket(fd, readable, writable);
    --depth_;
    settle();
}

void PullDownloads::on_timer() {
    ++depth_;
    engine_.on_timer();
    --depth_;
    settle();
}

// The attempts that ended while libcurl ran: each is judged, and its slot filled or retried,
// only now that no engine or listener code is on the stack.
void PullDownloads::settle() {
    if (depth_ > 0) return;
    while (!ended_.empty() && !cancelled_) {
        std::vector<size_t> ended;
        ended.swap(ended_);
        for (size_t index : ended) {
            std::unique_ptr<Job> job = std::move(jobs_[index]);
            if (!job) continue;
            // Complete, with every announced byte written (the attempt counts them: no stat).
            net::DownloadAttempt& attempt = *job->attempt;
            bool whole = attempt.complete() && !attempt.failure() &&
                         static_cast<double>(attempt.file_bytes()) >= attempt.required_size();
            std::string path = files_.path(file(index));
            std::string why = attempt.error();
            bool lasting = !whole && attempt.lasting();
            int file_error = attempt.file_error();
            if (whole) {
                try {
                    if (job->unnamed >= 0)
                        fs::name_unnamed(job->unnamed, path, partial_path(path));
                    else
                        fs::rename_entry(partial_path(path), path);
                } catch (const OsError& error) {
                    whole = false;
                    why = std::strerror(error.err());
                    file_error = error.err();
                    lasting = net::lasting_file_error(error.err());
                } catch (const std::exception& error) {
                    whole = false;
                    why = error.what();
                }
            }
            // A complete file's data starts for the disk now (one written under its partial
            // name is opened again for that), once nothing of its download is left.
            int written = whole && write_back_ ? std::exchange(job->unnamed, -1) : -1;
            job.reset();
            if (whole) {
                if (write_back_) {
                    if (written < 0) written = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                    if (written >= 0) write_back_->hand(written);
                }
                whole_[index] = true;
                --in_flight_;
                ++completed_;
                hooks_.file_done();
                continue;
            }
            std::string_view key = files_.key(file(index));
            if (lasting) {
                if (file_error)
                    throw PullFileError("couldn't write " + files_.shown_path(file(index)) + ": " +
                                        std::strerror(file_error));
                throw PullFileError("couldn't download " + shown_key(key, false) + " from " + files_.url(file(index)) +
                                    ": " + why);
            }
            // The first retry goes unsaid (a dropped connection is common); later ones say why.
            if (++failures_[index] >= 2) hooks_.tell(net::download_retry_line(shown_key(key, false), why, retry_seconds_));
            hooks_.retry_later(index, retry_seconds_);
        }
        ++depth_;
        fill();
        --depth_;
    }
}

namespace {

void signal_fd(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
}

}  // namespace

// One thread's share: an engine on an epoll loop, retry timers, and a wake-up descriptor.
class ThreadedPull::Worker final : public PullHooks {
public:
    using Clock = std::chrono::steady_clock;

    Worker(ThreadedPull& owner, size_t first, size_t stride, size_t parallel, long timeout_seconds,
           double retry_seconds)
        : owner_(owner), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          first_(first), stride_(stride), parallel_(parallel), timeout_seconds_(timeout_seconds),
          retry_seconds_(retry_seconds) {
        if (epoll_ < 0 || wake_ < 0) throw OsError(errno);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake_;
        check_os(::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event));
    }
    ~Worker() override {
        ::close(wake_);
        ::close(epoll_);
    }

    void run() {
        try {
            PullDownloads downloads(*this, owner_.files_, first_, stride_, parallel_, timeout_seconds_,
                                    retry_seconds_, owner_.unnamed_files_, &owner_.write_back_);
            downloads_ = &downloads;
            downloads.start();
            epoll_event events[256];
            while (!done_ && !stopping_.load()) {
                int count = ::epoll_wait(epoll_, events, 256, timeout_ms());
                if (count < 0 && errno != EINTR) throw OsError(errno);
                for (int i = 0; i < count && !done_; ++i) {
                    int fd = events[i].data.fd;
                    if (fd == wake_) {
                        uint64_t value;
                        [[maybe_unused]] ssize_t got = ::read(wake_, &value, sizeof value);
                        continue;
                    }
                    bool readable = events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR);
                    bool writable = events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
                    downloads.on_socket(fd, readable, writable);
                }
                Clock::time_point now = Clock::now();
                if (timer_ && *timer_ <= now) {
                    timer_.reset();
                    downloads.on_timer();
                }
                while (!done_ && !retries_.empty() && retries_.begin()->first <= now) {
                    size_t index = retries_.begin()->second;
                    retries_.erase(retries_.begin());
                    downloads.retry(index);
                }
            }
            downloads.cancel();
            downloads_ = nullptr;
        }
        catch (...) {
            {
                std::lock_guard<std::mutex> lock(failure_mutex_);
                failure_ = std::current_exception();
            }
            owner_.stop();  // the pull ends: the other shares too
        }
        in_flight_ = 0;
        owner_.running_.fetch_sub(1);
        signal_fd(owner_.notify_fd_);
    }

    void stop() {
        stopping_ = true;
        signal_fd(wake_);
    }

    size_t in_flight() const { return in_flight_.load(); }
    std::exception_ptr failure() const {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        return failure_;
    }

    void watch(int fd, bool read, bool write) override {
        epoll_event event{};
        event.events = (read ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u);
        event.data.fd = fd;
        if (!read && !write) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            return;
        }
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
            check_os(::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event));
    }
    void set_timer(long milliseconds) override {
        if (milliseconds < 0)
            timer_.reset();
        else
            timer_ = Clock::now() + std::chrono::milliseconds(milliseconds);
    }
    void retry_later(size_t index, double seconds) override {
        retries_.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                         index);
    }
    void file_done() override {
        owner_.completed_.fetch_add(1);
        // One notice until the owner takes it: it reads the counters after that.
        if (!owner_.notice_pending_.exchange(true)) signal_fd(owner_.notify_fd_);
    }
    void in_flight(size_t count) override { in_flight_ = count; }
    void finished() override { done_ = true; }
    void tell(std::string line) override {
        {
            std::lock_guard<std::mutex> lock(owner_.lines_mutex_);
            owner_.lines_.push_back(std::move(line));
        }
        signal_fd(owner_.notify_fd_);
    }

private:
    int timeout_ms() const {
        std::optional<Clock::time_point> due = timer_;
        if (!retries_.empty() && (!due || retries_.begin()->first < *due)) due = retries_.begin()->first;
        if (!due) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
    }

    ThreadedPull& owner_;
    int epoll_, wake_;
    size_t first_, stride_;
    size_t parallel_;
    long timeout_seconds_;
    double retry_seconds_;
    PullDownloads* downloads_ = nullptr;
    std::optional<Clock::time_point> timer_;
    std::multimap<Clock::time_point, size_t> retries_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> in_flight_{0};
    bool done_ = false;
    mutable std::mutex failure_mutex_;
    std::exception_ptr failure_;
};

ThreadedPull::ThreadedPull(PullFiles files, size_t parallel, size_t threads, long timeout_seconds,
                           double retry_seconds, int notify_fd, bool unnamed_files)
    : files_(std::move(files)), notify_fd_(notify_fd), unnamed_files_(unnamed_files) {
    net::ensure_curl();  // libcurl's process-wide set-up, before any thread uses it
    parallel = std::max<size_t>(parallel, 1);
    threads = std::max<size_t>(1, std::min({threads, parallel, std::max<size_t>(files_.size(), 1)}));
    // Thread k takes the files k, k + threads, ...
    for (size_t k = 0; k < threads; ++k) {
        size_t limit = parallel / threads + (k < parallel % threads ? 1 : 0);
        workers_.push_back(std::make_unique<Worker>(*this, k, threads, limit, timeout_seconds, retry_seconds));
    }
}

ThreadedPull::~ThreadedPull() {
    stop();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void ThreadedPull::start() {
    running_ = workers_.size();
    for (auto& worker : workers_) threads_.emplace_back([w = worker.get()] { w->run(); });
}

void ThreadedPull::stop() {
    for (auto& worker : workers_) worker->stop();
}

size_t ThreadedPull::in_flight() const {
    size_t total = 0;
    for (const auto& worker : workers_) total += worker->in_flight();
    return total;
}

std::vector<std::string> ThreadedPull::take_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return std::exchange(lines_, {});
}

std::exception_ptr ThreadedPull::failure() const {
    for (const auto& worker : workers_)
        if (auto failure = worker->failure()) return failure;
    return nullptr;
}

}  // namespace orvex::dataset
