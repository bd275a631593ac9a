#include "core/worker/capture.hpp"

namespace orvex::worker {

Capture::Capture(const std::string& path) {
    try {
        reader_ = std::make_shared<vision::FrameReader>(path);
    } catch (const vision::VideoOpenError&) {
    }
}

bool Capture::is_opened() const {
    std::lock_guard lock(mutex_);
    return reader_ != nullptr;
}

bool Capture::read(cv::Mat& frame) {
    std::shared_ptr<vision::FrameReader> reader;
    {
        std::lock_guard lock(mutex_);
        reader = reader_;
    }
    return reader && reader->next(frame);
}

long long Capture::declared_frames() const {
    std::lock_guard lock(mutex_);
    return reader_ ? reader_->facts().frames : 0;
}

void Capture::release() {
    std::shared_ptr<vision::FrameReader> reader;
    {
        std::lock_guard lock(mutex_);
        reader.swap(reader_);
    }
    // Ends a read waiting on another thread; the reader is freed by whoever holds it last.
    if (reader) reader->stop();
}

}  // namespace orvex::worker
