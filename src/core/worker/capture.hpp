#pragma once
#include "core/vision/frames.hpp"

#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>

namespace orvex::worker {

// A video file read frame by frame that another thread may release at any moment: a release
// ends a read that waits for its frame and never frees the reader under it.
class Capture {
public:
    // A file that is no readable video gives a capture that is not open.
    explicit Capture(const std::string& path);

    bool is_opened() const;
    // The next frame; false at the end of the video and once released (the capture stays
    // open at the end of the video, as OpenCV's does).
    bool read(cv::Mat& frame);
    void release();
    // The number of frames the file's header declares (0 once released or never open).
    long long declared_frames() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<vision::FrameReader> reader_;
};

}  // namespace orvex::worker
