#include "core/worker/video_detection.hpp"


#include <algorithm>
#include <cstdlib>
#include <optional>

namespace orvex::worker {

FaultAction fault_action(DetectionKind kind, Fault fault) {
    if (kind == DetectionKind::whole_video) return fault == Fault::unpublished ? FaultAction::fail : FaultAction::end;
    switch (fault) {
    case Fault::ordinary: return FaultAction::report_and_end;
    case Fault::unpublished: return FaultAction::end_and_fail;
    case Fault::interrupt: return FaultAction::fail;
    }
    return FaultAction::fail;
}

std::string paused_too_long(std::string_view timeout_text) {
    return "video detection paused for more than " + std::string(timeout_text) +
           " seconds without a resumption; the video was closed.";
}

double paused_timeout_setting(const char* text) {
    double seconds = text ? std::strtod(text, nullptr) : 0.0;
    return seconds > 0 ? seconds : kDefaultPausedTimeout;
}

void run_whole_video(VideoDetection& video) {
    while (video.loaded() && video.capture_open()) {
        if (!video.read_frame()) break;
        try {
            video.detect_frame();
            video.report_detections();
        }
        catch (...) {
            if (fault_action(DetectionKind::whole_video, video.fault_of(std::current_exception())) == FaultAction::fail)
                throw;
            break;
        }
    }
    video.report_end();
    video.release_capture();
}

namespace {

// How long one wait of a paused detection lasts: what is left of the timeout, in slices short
// enough for the waiting thread to notice what changed.
std::chrono::milliseconds wait_slice(std::chrono::duration<double> left) {
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    return std::clamp(slice, std::chrono::milliseconds(1), std::chrono::milliseconds(50));
}

}  // namespace

void run_incremental(VideoDetection& video, RunGenerations& generations, RunGenerations::Generation generation) {
    auto stop_detecting = [&] { generations.if_current(generation, [&] { video.set_detecting(false); }); };
    std::optional<VideoDetection::Clock::time_point> paused_since;
    bool short_video = false;
    for (;;) {
        if (!generations.is_current(generation)) return;  // superseded: the flag is the new run's
        if (!video.capture_open()) break;
        try {
            if (video.detecting()) {
                paused_since.reset();
                if (!video.read_frame()) {
                    short_video = video.ended_early();
                    break;
                }
                video.detect_frame();
                // A start that arrived during the detection owns the session's events now.
                if (!generations.is_current(generation)) return;
                video.report_detections();
                continue;
            }
            auto now = video.now();
            if (!paused_since) paused_since = now;
            PausedTimeout timeout = video.paused_timeout();
            std::chrono::duration<double> waited = now - *paused_since;
            if (waited.count() >= timeout.seconds) {
                video.release_capture();
                video.report_error(paused_too_long(timeout.text));
                break;
            }
            video.wait_for_resumption(wait_slice(std::chrono::duration<double>(timeout.seconds) - waited));
        }
        catch (...) {
            std::exception_ptr failure = std::current_exception();
            FaultAction action = fault_action(DetectionKind::incremental, video.fault_of(failure));
            if (action == FaultAction::fail) throw;
            if (action == FaultAction::end_and_fail) {
                // The task's failure is its one report (the server tells its clients of a failed
                // task). An error event as well would tell it twice, and the second would reach
                // whichever session runs next.
                stop_detecting();
                throw;
            }
            video.report_error(failure);
            break;
        }
    }
    stop_detecting();
    if (short_video && generations.is_current(generation)) video.report_end();
}

}  // namespace orvex::worker
