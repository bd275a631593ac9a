#include "core/dataset/pull.hpp"

#include "core/dataset/paths.hpp"
#include "core/fs/files.hpp"

#include <unordered_set>

namespace orvex::dataset {

PullPlan prepare_pull(const std::string& dataset_path, const std::vector<std::string>& gone,
                      const std::vector<ManifestFile>& files) {
    std::vector<std::vector<std::string>> gone_segments, file_segments;
    gone_segments.reserve(gone.size());
    file_segments.reserve(files.size());
    for (const std::string& key : gone) gone_segments.push_back(key_segments(key));
    for (const ManifestFile& file : files) file_segments.push_back(key_segments(file.key));

    PullPlan plan;
    auto remove = [](const std::string& path) {
        try {
            fs::remove_file(path);
        } catch (...) {
            throw PullStepError(PullStepError::Kind::removal, path);
        }
    };
    for (const auto& segments : gone_segments) {
        std::string path = key_path(dataset_path, segments);
        if (fs::is_file(path)) {
            remove(path);
            ++plan.deleted_count;
        }
    }
    std::unordered_set<std::string> made;  // folders already created in this pass
    for (size_t i = 0; i < files.size(); ++i) {
        const ManifestFile& file = files[i];
        std::string path = key_path(dataset_path, file_segments[i]);
        if (file.in_old && !file.same_etag && fs::is_file(path)) {
            remove(path);
            ++plan.modified_count;
        }
        if (!file.in_old) ++plan.new_count;
        std::string folder = key_folder(dataset_path, file_segments[i]);
        if (made.insert(folder).second) {
            try {
                fs::create_folders(folder);
            } catch (...) {
                throw PullStepError(PullStepError::Kind::folder, folder);
            }
        }
        if (!file.in_old || !file.same_etag) plan.downloads.push_back({file.url, std::move(path)});
    }
    return plan;
}

struct PullDownloads::Job {
    std::unique_ptr<net::DownloadAttempt> attempt;
    std::unique_ptr<net::Transfer> transfer;
};

PullDownloads::PullDownloads(PullHooks& hooks, std::vector<FileDownload> files, size_t parallel,
                             long timeout_seconds, double retry_seconds)
    : hooks_(hooks), engine_(hooks), files_(std::move(files)), jobs_(files_.size()),
      parallel_(parallel == 0 ? 1 : parallel), timeout_seconds_(timeout_seconds), retry_seconds_(retry_seconds) {}

PullDownloads::~PullDownloads() {
    cancelled_ = true;
    jobs_.clear();  // every transfer goes before the engine
}

void PullDownloads::start() {
    ++depth_;
    fill();
    --depth_;
    settle();
}

void PullDownloads::fill() {
    while (!cancelled_ && next_ < files_.size() && in_flight_ < parallel_) {
        ++in_flight_;
        launch(next_++);
    }
    if (!cancelled_) hooks_.in_flight(in_flight_);
    if (!cancelled_ && !finished_ && completed_ == files_.size()) {
        finished_ = true;
        hooks_.finished();
    }
}

void PullDownloads::launch(size_t index) {
    net::AttemptOptions options;
    options.url = files_[index].url;
    options.destination = files_[index].path;
    options.timeout_seconds = timeout_seconds_;
    auto job = std::make_unique<Job>();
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
    for (auto& job : jobs_) job.reset();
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
            bool whole = false;
            if (job->attempt->complete() && !job->attempt->failure()) {
                try {
                    whole = fs::file_size(files_[index].path) >= job->attempt->required_size();
                } catch (...) {
                    whole = false;
                }
            }
            job.reset();
            if (whole) {
                --in_flight_;
                ++completed_;
                hooks_.file_done();
            } else {
                hooks_.retry_later(index, retry_seconds_);
            }
        }
        ++depth_;
        fill();
        --depth_;
    }
}

}  // namespace orvex::dataset
