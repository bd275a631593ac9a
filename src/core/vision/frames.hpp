#pragma once
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvex::vision {

// A video file that cannot be opened.
struct VideoOpenError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct VideoFacts {
    long long frames = 0;  // as the container declares it
    double fps = 0;
    int width = 0, height = 0;
};

// Opens `path` and reads its facts; VideoOpenError when it is no readable video.
VideoFacts probe_video(const std::string& path);

// Reads the frames of a video in order on a thread of its own, a few frames ahead of the
// consumer, so that decoding overlaps with whatever the consumer does with the previous one.
class FrameReader {
public:
    // `ahead`: how many decoded frames may wait; the memory bound of the reader.
    explicit FrameReader(const std::string& path, size_t ahead = 4);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    const VideoFacts& facts() const { return facts_; }
    // The next frame; false once the video has no more. Blocks until it is decoded.
    bool next(cv::Mat& frame);
    // Like next(), but gives up after `timeout` (returns false with `timed_out` set).
    bool next_for(cv::Mat& frame, std::chrono::milliseconds timeout, bool& timed_out);
    // Ends the reading thread; next() then reports the end.
    void stop();

private:
    void run();

    cv::VideoCapture capture_;
    VideoFacts facts_;
    size_t ahead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<cv::Mat> ready_;
    bool ended_ = false, stopping_ = false;
    std::thread thread_;
};

}  // namespace orvex::vision
