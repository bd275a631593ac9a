// The control of the worker's two video detections: the whole-video one, which reports every
// frame and then the end, and the incremental one, which a client pauses, resumes and replaces.
// The loops decide; what they act on (capture, algorithm, event logger, module state) is behind
// VideoDetection, which the worker module wires to its objects.
#pragma once

#include "core/worker/run_generations.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

namespace orvex::worker {

// What a failed step of a detection was, as the worker tells its errors apart.
enum class Fault {
    ordinary,     // the algorithm, the frame or the module state failed
    unpublished,  // an event could not be published: frames never reached the client
    interrupt,    // a stop request (KeyboardInterrupt, SystemExit) or an error of no known kind
};

// What a detection does about a fault: the reporting rule.
enum class FaultAction {
    end,              // the detection ends as if the video had
    report_and_end,   // an error event with the error's text, then the detection ends
    end_and_fail,     // the detection ends and the task fails with the error, its one report
    fail,             // the task fails with the error, the module state left as it was
};

enum class DetectionKind { whole_video, incremental };

// A whole-video detection reports video_ended whatever stopped it, except frames that never
// reached the client: it would claim a whole video. An incremental one reports what stopped it.
FaultAction fault_action(DetectionKind kind, Fault fault);

// The paused timeout as the module state holds it: seconds, and its text for the error event.
struct PausedTimeout {
    double seconds;
    std::string text;
};

// The error event of a paused detection that was never resumed.
std::string paused_too_long(std::string_view timeout_text);

// The paused timeout a setting asks for: a positive number of seconds, else the default.
inline constexpr double kDefaultPausedTimeout = 600.0;
double paused_timeout_setting(const char* text);

class VideoDetection {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~VideoDetection() = default;

    // The module state, read afresh at each use.
    virtual bool loaded() = 0;
    virtual bool detecting() = 0;
    virtual void set_detecting(bool value) = 0;
    virtual PausedTimeout paused_timeout() = 0;

    // The capture.
    virtual bool capture_open() = 0;
    virtual bool read_frame() = 0;  // false at the end of the video
    // At the end of the video: fewer frames were read than the file's header declares.
    virtual bool ended_early() = 0;
    virtual void release_capture() = 0;

    // The algorithm on the frame read, and the events.
    virtual void detect_frame() = 0;
    virtual void report_detections() = 0;
    virtual void report_end() = 0;
    virtual void report_error(std::string_view text) = 0;
    virtual void report_error(const std::exception_ptr& failure) = 0;  // with the error's own text

    virtual Fault fault_of(const std::exception_ptr& failure) = 0;

    // Waits for a resumption (or a newer start) at most `slice`.
    virtual void wait_for_resumption(std::chrono::milliseconds slice) = 0;
    virtual Clock::time_point now() { return Clock::now(); }
};

// detect_video_task: every frame while the model stays loaded, then video_ended, then the
// capture released. A fault that fails the task leaves with its exception.
void run_whole_video(VideoDetection& video);

// start_video_detection_task after its start: frames while the detecting flag is set, a wait
// while it is not, for at most the paused timeout. Ends at the end of the video, on a fault, or
// as soon as a newer start supersedes `generation` (the newer run then owns the flag and the
// events). The detecting flag is cleared at the end unless superseded or failed by a stop request.
// A video that ends before the frames its header declares reports video_ended: the client,
// which counts on the declared frames, would wait for ever.
void run_incremental(VideoDetection& video, RunGenerations& generations, RunGenerations::Generation generation);

}  // namespace orvex::worker
