#include "core/vision/frames.hpp"

#include <sys/stat.h>

namespace orvex::vision {

namespace {

VideoFacts facts_of(cv::VideoCapture& capture) {
    VideoFacts facts;
    double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    facts.frames = count > 0 ? static_cast<long long>(count) : 0;
    facts.fps = capture.get(cv::CAP_PROP_FPS);
    facts.width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    facts.height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    return facts;
}

// Files only: FFmpeg, then OpenCV's own Motion JPEG reader. The other back ends would take a
// missing file for a camera pipeline or an image sequence pattern.
void open(cv::VideoCapture& capture, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw VideoOpenError("couldn't open video " + path);
    }
    for (int api : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
        try {
            if (capture.open(path, api) && capture.isOpened()) return;
        } catch (const cv::Exception&) {
        }
    }
    throw VideoOpenError("couldn't open video " + path);
}

}  // namespace

VideoFacts probe_video(const std::string& path) {
    cv::VideoCapture capture;
    open(capture, path);
    return facts_of(capture);
}

FrameReader::FrameReader(const std::string& path, size_t ahead) : ahead_(ahead ? ahead : 1) {
    open(capture_, path);
    facts_ = facts_of(capture_);
    thread_ = std::thread([this] { run(); });
}

FrameReader::~FrameReader() {
    stop();
}

void FrameReader::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FrameReader::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || ready_.size() < ahead_; });
            if (stopping_) break;
        }
        cv::Mat frame;
        bool got = false;
        try {
            got = capture_.read(frame) && !frame.empty();
        } catch (const cv::Exception&) {
            got = false;
        }
        std::lock_guard lock(mutex_);
        if (!got) break;
        ready_.push_back(std::move(frame));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    capture_.release();
    changed_.notify_all();
}

bool FrameReader::next(cv::Mat& frame) {
    bool timed_out = false;
    return next_for(frame, std::chrono::milliseconds::max(), timed_out);
}

bool FrameReader::next_for(cv::Mat& frame, std::chrono::milliseconds timeout, bool& timed_out) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !ready_.empty() || ended_ || stopping_; };
    if (timeout == std::chrono::milliseconds::max()) {
        changed_.wait(lock, ready);
    } else if (!changed_.wait_for(lock, timeout, ready)) {
        timed_out = true;
        return false;
    }
    timed_out = false;
    if (ready_.empty()) return false;
    frame = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return true;
}

}  // namespace orvex::vision
