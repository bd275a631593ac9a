#pragma once
#include "core/vision/drawing.hpp"
#include "core/vision/frames.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

namespace orvex::vision {

// Draws the detections of a video's frames into an .avi file (Motion JPEG) on a thread of its
// own: each queued set of boxes is drawn on the next frame of the input and written at once,
// so an aborted job leaves a playable file up to the last drawn frame.
class DrawingJob {
public:
    // Called on the drawing thread after each frame, and once more with `done` when it ends.
    using Progress = std::function<void(long long drawn, bool done)>;

    // Opens the input and the output; OsError when the output cannot be created or is the
    // input itself (EINVAL), VideoOpenError when the input is no readable video.
    DrawingJob(const std::string& input, const std::string& output, double alpha, Progress progress = {});
    ~DrawingJob();
    DrawingJob(const DrawingJob&) = delete;
    DrawingJob& operator=(const DrawingJob&) = delete;

    const VideoFacts& facts() const { return reader_.facts(); }
    // Queues one frame's boxes; ignored once the job has stopped.
    void draw(std::vector<Box> boxes);
    // Draws whatever is queued, closes the file and waits for the thread to end.
    void finish();
    // Stops after the frame being drawn, closes the file and waits for the thread to end.
    void abort();
    bool alive() const { return alive_.load(); }
    long long drawn() const { return drawn_.load(); }

private:
    void run();
    void end(bool abort);

    FrameReader reader_;
    cv::VideoWriter writer_;
    double alpha_;
    Progress progress_;
    std::mutex mutex_, join_mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<Box>> queue_;
    bool finishing_ = false, aborting_ = false;
    std::atomic<bool> alive_{true};
    std::atomic<long long> drawn_{0};
    std::thread thread_;
};

}  // namespace orvex::vision
