/*
 * Pairs a queue of box sets with the frames of a video: draw() adds to the queue, and one thread
 * takes each set, draws it on the next frame and writes the result. mutex_ guards the queue and
 * the two stop flags, while alive_ and drawn_ are atomics that can be read without it. finish()
 * and abort() both go through end(), which sets a flag, wakes the thread and joins it; run()
 * closes the file on its way out.
 */
#include "core/vision/drawing_job.hpp"

#include "core/common/file_identity.hpp"
#include "core/common/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvex::vision {

namespace {

// The writer reports no reason for a failure; opening the file ourselves first gives the
// system's own (a missing folder, no permission, ...).
void check_writable(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    check_os(fd, path);
    ::close(fd);
}

}  // namespace

DrawingJob::DrawingJob(const std::string& input, const std::string& output, double alpha, Progress progress)
    : reader_(input), alpha_(alpha), progress_(std::move(progress)) {
    // Opening the output truncates it: never the video being read.
    if (same_file(input, output)) throw OsError(EINVAL, input, output);
    check_writable(output);
    const VideoFacts& facts = reader_.facts();
    // A rate that is zero, negative, NaN or at least 1000 is replaced by 25.
    double fps = facts.fps > 0 && facts.fps < 1000 ? facts.fps : 25.0;
    cv::Size size(facts.width > 0 ? facts.width : 1, facts.height > 0 ? facts.height : 1);
    if (!writer_.open(output, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size) &&
        !writer_.open(output, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size)) {
        throw OsError(EIO, output);
    }
    // Started last, when reader and writer are ready; a constructor that throws earlier leaves no
    // thread to join.
    thread_ = std::thread([this] { run(); });
}

DrawingJob::~DrawingJob() {
    abort();
}

void DrawingJob::draw(std::vector<Box> boxes) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || aborting_ || !alive_) return;
        queue_.push_back(std::move(boxes));
    }
    changed_.notify_all();
}

void DrawingJob::end(bool abort) {
    {
        std::lock_guard lock(mutex_);
        if (abort) aborting_ = true;
        else finishing_ = true;
    }
    changed_.notify_all();
    if (abort) reader_.stop();
    std::lock_guard joining(join_mutex_);  // abort and finish may come from two threads at once
    // The first caller joins; a later one finds the thread no longer joinable. A call from the
    // progress callback runs on the drawing thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DrawingJob::finish() {
    end(false);
}

void DrawingJob::abort() {
    end(true);
}

void DrawingJob::run() {
    for (;;) {
        std::vector<Box> boxes;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return aborting_ || finishing_ || !queue_.empty(); });
            // An abort drops what is queued, even after finish(). Finishing alone leaves the loop
            // only once the queue is empty.
            if (aborting_ || queue_.empty()) break;
            boxes = std::move(queue_.front());
            queue_.pop_front();
        }
        cv::Mat frame;
        if (!reader_.next(frame)) break;  // more detections than frames
        draw_boxes(frame, boxes, alpha_);
        writer_.write(frame);
        long long count = ++drawn_;
        if (progress_) progress_(count, false);
    }
    // The file is closed before the final progress call, so that callback can already open it;
    // alive() still returns true there.
    writer_.release();
    reader_.stop();
    if (progress_) progress_(drawn_.load(), true);
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    alive_ = false;
}

}  // namespace orvex::vision
