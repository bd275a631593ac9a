/*
 * Turns a video file into numbered frames, produced ahead of the consumer on background threads.
 * The constructor probes the first packet, then starts either one in-order reader or a demuxer
 * with several decoders. Both routes store frames in `ready_` under their number, and next_for()
 * hands them out by counting `taken_` up, which gives the producer room to go on. `mutex_` guards
 * the counters, queues and flags; `capture_` is used without it, because after construction only
 * the one reading thread touches it.
 */
#include "core/vision/frames.hpp"

#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>

#include <algorithm>

namespace orvex::vision {

namespace {

VideoFacts facts_of(cv::VideoCapture& capture) {
    VideoFacts facts;
    double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    // A negative or NaN count fails the comparison and becomes 0.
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
    // stat() follows symbolic links, so a link to a regular file passes, while a directory, pipe
    // or device is refused.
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

bool is_motion_jpeg(cv::VideoCapture& capture) {
    if (capture.getBackendName() != "FFMPEG") return false;
    int fourcc = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    return fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
}

// Both ways of failing, an exception and an empty result, come back as an empty Mat. An exception
// leaving a decoder thread would terminate the process.
cv::Mat decode_packet(const cv::Mat& packet) {
    try {
        return cv::imdecode(packet, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

}  // namespace

VideoFacts probe_video(const std::string& path) {
    cv::VideoCapture capture;
    open(capture, path);
    return facts_of(capture);
}

// At least 1: with 0 the test `read_ - taken_ < ahead_` would start as 0 < 0 and the producer
// would wait for ever.
FrameReader::FrameReader(const std::string& path, size_t ahead) : ahead_(std::max<size_t>(ahead, 1)) {
    open(capture_, path);
    facts_ = facts_of(capture_);
    // Whole JPEG packets that decode to the declared size can be decoded anywhere; anything
    // else (tables left out, another size) is read in order through the capture.
    cv::Mat first;
    // Format -1 asks the capture for raw, undecoded packets.
    if (is_motion_jpeg(capture_) && capture_.set(cv::CAP_PROP_FORMAT, -1)) {
        cv::Mat packet;
        if (capture_.read(packet) && !packet.empty()) {
            first = decode_packet(packet.clone());
            packets_ = !first.empty() && first.cols == facts_.width && first.rows == facts_.height;
        }
        // The probe has used up a packet and switched the capture to raw output; reopening gives
        // decoded frames from the first one again.
        if (!packets_) {
            capture_.release();
            open(capture_, path);
        }
    }
    if (packets_) {
        // Frames are decoded side by side: OpenCV's own threads inside each decode would
        // only oversubscribe the cores (and spin while they wait).
        cv::setNumThreads(1);
        // The probed packet is already decoded, so it becomes frame 0 and the demuxer numbers on
        // from 1. No lock is needed before the threads start.
        ready_[0] = first;
        read_ = 1;
        threads_.emplace_back([this] { demux(); });
        // Three quarters of the cores, between 1 and 6: 4 cores give 3 workers, 16 give 12, cut to
        // 6. An unknown core count is reported as 0 and gives 1.
        unsigned workers = std::clamp(std::thread::hardware_concurrency() * 3 / 4, 1u, 6u);
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { decode(); });
    } else {
        threads_.emplace_back([this] { read_in_order(); });
    }
}

FrameReader::~FrameReader() {
    stop();
}

void FrameReader::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that a thread between testing its condition and going to sleep
        // cannot miss the notification.
        stopping_ = true;
    }
    room_.notify_all();
    work_.notify_all();
    decided_.notify_all();
    // A mutex of its own, since the threads being joined need `mutex_` to finish. A second caller
    // waits here, then finds nothing left to join.
    std::lock_guard joining(join_mutex_);  // stop() may run on two threads at once
    for (std::thread& thread : threads_) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

void FrameReader::read_in_order() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // With `ahead_` at 8 and nothing taken, the reader stops after frame 7 until
            // next_for() raises `taken_` to 1.
            room_.wait(lock, [&] { return stopping_ || read_ - taken_ < static_cast<long long>(ahead_); });
            if (stopping_) break;
        }
        cv::Mat frame;
        bool got = false;
        try {
            // Read without the lock, so the consumer can take finished frames meanwhile.
            got = capture_.read(frame) && !frame.empty();
        } catch (const cv::Exception&) {
            got = false;
        }
        std::lock_guard lock(mutex_);
        if (!got) break;
        ready_[read_++] = std::move(frame);
        decided_.notify_all();
    }
    // Leaving the loop has released the lock taken inside it, so locking again here cannot
    // deadlock.
    std::lock_guard lock(mutex_);
    ended_ = true;
    capture_.release();
    decided_.notify_all();
}

void FrameReader::demux() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return stopping_ || read_ - taken_ < static_cast<long long>(ahead_); });
            if (stopping_) break;
        }
        cv::Mat packet;
        bool got = false;
        try {
            got = capture_.read(packet) && !packet.empty();
        } catch (const cv::Exception&) {
            got = false;
        }
        std::lock_guard lock(mutex_);
        if (!got) break;
        packets_waiting_.emplace_back(read_++, packet.clone());  // the capture reuses its buffer
        work_.notify_one();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    capture_.release();
    // Idle decoders must wake too: with `ended_` set and the queue empty, they return.
    work_.notify_all();
    decided_.notify_all();
}

void FrameReader::decode() {
    for (;;) {
        std::pair<long long, cv::Mat> work;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !packets_waiting_.empty() || ended_; });
            // After the end of the video the decoders still empty the queue before they return;
            // after stop() they leave it as it is.
            if (stopping_ || packets_waiting_.empty()) return;
            work = std::move(packets_waiting_.front());
            packets_waiting_.pop_front();
            ++in_flight_;
        }
        cv::Mat frame = decode_packet(work.second);
        std::lock_guard lock(mutex_);
        --in_flight_;
        // Decoders may finish out of order. If the consumer waits for frame 3 and frame 4 is done
        // first, 4 is stored silently and only 3 wakes the consumer, whose next call finds 4
        // without waiting.
        bool wanted = work.first == taken_;
        ready_[work.first] = std::move(frame);
        if (wanted) decided_.notify_all();
    }
}

long long decodable_frames(const std::string& path, long long limit) {
    FrameReader reader(path);
    cv::Mat frame;
    long long count = 0;
    while (count < limit && reader.next(frame)) ++count;
    return count;
}

bool FrameReader::next(cv::Mat& frame) {
    bool timed_out = false;
    return next_for(frame, std::chrono::milliseconds::max(), timed_out);
}

bool FrameReader::next_for(cv::Mat& frame, std::chrono::milliseconds timeout, bool& timed_out) {
    std::unique_lock lock(mutex_);
    // Frame `taken_` is decided: decoded, or the video has ended before it.
    auto decided = [&] { return stopping_ || ready_.count(taken_) || (ended_ && taken_ >= read_); };
    // The maximum means no timeout. It cannot go to wait_for(), where adding it to the current
    // time would overflow.
    if (timeout == std::chrono::milliseconds::max()) {
        decided_.wait(lock, decided);
    } else if (!decided_.wait_for(lock, timeout, decided)) {
        // `taken_` stays put, so the next call waits for the same frame.
        timed_out = true;
        return false;
    }
    timed_out = false;
    if (stopping_) return false;
    auto found = ready_.find(taken_);
    if (found == ready_.end() || found->second.empty()) {
        // The end, or a frame that would not decode: nothing after it is handed out either.
        ended_ = true;
        read_ = taken_;
        return false;
    }
    frame = std::move(found->second);
    ready_.erase(found);
    ++taken_;
    room_.notify_all();
    return true;
}

}  // namespace orvex::vision
