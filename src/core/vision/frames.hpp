#pragma once
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// How many frames of `path` decode, from the first on, counting at most `limit`: a file cut
// short decodes fewer than its header declares. VideoOpenError when it is no readable video.
long long decodable_frames(const std::string& path, long long limit);

// Reads the frames of a video in order, a few frames ahead of the consumer, on threads of its
// own, so that decoding overlaps with whatever the consumer does with the previous frame.
// Motion JPEG frames do not depend on each other: they are demuxed on one thread and decoded
// on several; other codecs are decoded in order on one thread.
class FrameReader {
public:
    // `ahead`: how many frames may be in decoding or waiting; the memory bound of the reader.
    explicit FrameReader(const std::string& path, size_t ahead = 8);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    const VideoFacts& facts() const { return facts_; }
    // The next frame; false once the video has no more. Blocks until it is decoded.
    bool next(cv::Mat& frame);
    // Like next(), but gives up after `timeout` (returns false with `timed_out` set).
    bool next_for(cv::Mat& frame, std::chrono::milliseconds timeout, bool& timed_out);
    // Ends the reading threads; next() then reports the end.
    void stop();

private:
    void read_in_order();
    void demux();
    void decode();

    cv::VideoCapture capture_;
    VideoFacts facts_;
    size_t ahead_;
    bool packets_ = false;  // the capture hands out Motion JPEG packets, decoded by the workers

    std::mutex mutex_, join_mutex_;
    // One condition per kind of waiter, so that a change wakes only those it concerns.
    std::condition_variable room_;     // the demuxer or reader: the consumer took a frame
    std::condition_variable work_;     // the decoders: a packet is waiting
    std::condition_variable decided_;  // the consumer: a frame is ready, or the end
    // Frames by their number: decoded (non-empty) or undecodable (empty, the end of the video).
    std::map<long long, cv::Mat> ready_;
    std::deque<std::pair<long long, cv::Mat>> packets_waiting_;
    long long read_ = 0;      // frames (or packets) taken from the capture
    long long taken_ = 0;     // frames handed to the consumer
    long long in_flight_ = 0; // packets being decoded
    bool ended_ = false, stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace orvex::vision
