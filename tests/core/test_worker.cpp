/*
 * Tests the worker's building blocks: run generations, video capture, process identities, task
 * guards and the two detection loops. The loops run against RecordedVideo, which overrides the
 * surroundings that VideoDetection asks for and logs events in order, so a test can compare the
 * whole log. Its hooks inject errors, pauses, unloads and newer starts at a chosen frame or wait.
 * For incremental runs RunGenerations decides who owns the flag and the events: beginning a new
 * generation makes the older one stale. Time in these loops is simulated, while the generation,
 * capture and process tests use real threads and child processes.
 */
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "core/worker/capture.hpp"
#include "core/worker/model_tasks.hpp"
#include "core/worker/process_identity.hpp"
#include "core/worker/run_generations.hpp"
#include "core/worker/video_detection.hpp"

using namespace std::chrono_literals;
using orvex::worker::Capture;
using orvex::worker::RunGenerations;
namespace worker = orvex::worker;

namespace {

std::string write_video(int frames) {
    // The process id keeps parallel test processes apart. Within one process, two clips of the
    // same length would share a path.
    auto path = std::filesystem::temp_directory_path() /
                ("orvex-worker-" + std::to_string(::getpid()) + "-" + std::to_string(frames) + ".avi");
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(32, 24));
    // Levels start at 10, not 0, so the frame counted as n has the level 10 * n.
    for (int i = 0; i < frames; ++i) writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(10 * (i + 1))));
    // Completes the file before the path is handed to a reader.
    writer.release();
    return path.string();
}

}  // namespace

TEST(RunGenerations, OnlyTheLatestStartIsCurrent) {
    RunGenerations runs;
    auto first = runs.begin();
    EXPECT_TRUE(runs.is_current(first));
    auto second = runs.begin();
    EXPECT_FALSE(runs.is_current(first));
    int updates = 0;
    // The callback runs just for the current generation, and the result tells whether it ran. The
    // stale call leaves updates at 0, the current one makes it 1.
    EXPECT_FALSE(runs.if_current(first, [&] { ++updates; }));
    EXPECT_TRUE(runs.if_current(second, [&] { ++updates; }));
    EXPECT_EQ(updates, 1);
}

TEST(RunGenerations, AWaitEndsOnAWakeOrANewStart) {
    RunGenerations runs;
    auto generation = runs.begin();
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(runs.wait(generation, 20ms));  // nothing happened: the slice passes
    // Slightly less than the slice, to tolerate timer granularity while still proving that the
    // wait did not return at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15ms);

    // The wake has to come first: the second round begins a new generation, after which this one
    // is stale for good and its wait could no longer return true.
    for (bool supersede : {false, true}) {
        std::atomic<bool> current{false}, done{false};
        std::thread waiter([&] {
            current = runs.wait(generation, 10s);
            done = true;
        });
        // Gives the waiter time to enter its wait, so that the wake or the new start interrupts a
        // sleeping thread.
        std::this_thread::sleep_for(20ms);
        if (supersede) runs.begin();
        else runs.wake();
        waiter.join();
        EXPECT_TRUE(done);
        // The result tells whether the generation is still current, not what ended the wait: true
        // after a wake, false after a newer start.
        EXPECT_EQ(current.load(), !supersede);
    }
}

TEST(Capture, ReadsEveryFrameThenStaysOpen) {
    std::string path = write_video(5);
    Capture capture(path);
    std::filesystem::remove(path);  // an open capture keeps reading an unlinked file
    ASSERT_TRUE(capture.is_opened());
    cv::Mat frame;
    int frames = 0;
    // The end of the video makes read() return false without closing the capture; that takes
    // release().
    while (capture.read(frame)) {
        ++frames;
        EXPECT_NEAR(cv::mean(frame)[0], 10.0 * frames, 3.0);
    }
    EXPECT_EQ(frames, 5);
    EXPECT_TRUE(capture.is_opened());
    capture.release();
    EXPECT_FALSE(capture.is_opened());
    EXPECT_FALSE(capture.read(frame));
}

TEST(Capture, NoVideoIsNotOpen) {
    Capture missing("/nonexistent/clip.avi");
    EXPECT_FALSE(missing.is_opened());
    cv::Mat frame;
    EXPECT_FALSE(missing.read(frame));
    missing.release();  // harmless
}

// The reader thread has no stop flag of its own. It leaves its loop because read() returns false
// once the capture was released under it.
TEST(Capture, AReleaseFromAnotherThreadEndsReading) {
    std::string path = write_video(200);
    Capture capture(path);
    std::filesystem::remove(path);
    std::atomic<int> frames{0};
    std::thread reader([&] {
        cv::Mat frame;
        while (capture.read(frame)) {
            ++frames;
            // Slows the reader to at least 200 ms for the whole clip, so that the release after
            // three frames arrives long before the end.
            std::this_thread::sleep_for(1ms);
        }
    });
    while (frames < 3) std::this_thread::sleep_for(1ms);
    capture.release();
    reader.join();
    EXPECT_LT(frames.load(), 200);
}

TEST(ProcessIdentity, TellsARunningProcessFromAnEndedOne) {
    std::string own = orvex::worker::own_process_identity();
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test: an identity is the process id, a colon and the start time.
    EXPECT_EQ(own.rfind(std::to_string(::getpid()) + ":", 0), 0u);
    EXPECT_TRUE(orvex::worker::process_alive(own));

    pid_t child = ::fork();
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (child == 0) ::_exit(0);
    // Has to come before waitpid(): until it is reaped, even a child that has ended keeps its
    // entry in the process table, so its start time can still be read.
    std::string identity = orvex::worker::process_identity(child).value_or("");
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(identity.empty());
    EXPECT_FALSE(orvex::worker::process_alive(identity));

    // The same number with another start time is another process.
    std::string pid = std::to_string(::getpid());
    // A wrong start time, a missing one, a missing or non-numeric process id and an empty text
    // must each count as not alive.
    for (const std::string& other : {pid + ":1", pid, std::string(":5"), std::string("x:1"), std::string()}) {
        EXPECT_FALSE(orvex::worker::process_alive(other)) << other;
    }
}

// The steps form one sequence, so the flags left by a step are the input of the next and the order
// of the rows matters. An unload clears both flags, which is why weights are loaded again before
// the last move to the cpu.
TEST(ModelTasks, FlagsGuardEachTaskAndMoveOn) {
    using worker::ModelTask;
    // Detection gives this same refusal with and without weights, since it depends on the
    // algorithm having been placed on a device.
    const char* not_placed = "you have to send the algorithm to the cpu or gpu before calling detect().";
    // A deployed algorithm taken through its life: each task's refusal (empty: it ran) and the flags after it.
    struct Step { ModelTask task; const char* refusal; bool loaded_weights, loaded; } steps[] = {
        {ModelTask::to_cpu, "you have to load weights before sending the algorithm to the cpu.", false, false},
        {ModelTask::to_gpu, "you have to load weights before sending the algorithm to the gpu.", false, false},
        {ModelTask::unload, "you have to load the algorithm before unloading it.", false, false},
        {ModelTask::detect, not_placed, false, false},
        {ModelTask::load_weights, "", true, false},
        {ModelTask::load_weights, "you have to unload the algorithm before loading weights to it again.", true, false},
        {ModelTask::detect, not_placed, true, false},
        {ModelTask::to_gpu, "", true, true},
        {ModelTask::to_gpu, "you have to unload the algorithm before sending it to gpu.", true, true},
        {ModelTask::to_cpu, "you have to unload the algorithm before sending it to cpu.", true, true},
        {ModelTask::detect, "", true, true},
        {ModelTask::unload, "", false, false},
        {ModelTask::load_weights, "", true, false},
        {ModelTask::to_cpu, "", true, true},
    };
    // The third flag says that the algorithm is deployed; it stays true through the whole table.
    worker::ModelFlags flags{false, false, true};
    int number = 0;
    for (const Step& step : steps) {
        auto refused = worker::refusal(step.task, flags);
        // A task that may run has no refusal, which becomes the empty text used in the table.
        EXPECT_EQ(std::string(refused.value_or("")), step.refusal) << "step " << number;
        // A refused task must leave the flags alone, so they move on just when it ran.
        if (!refused) flags = worker::after(step.task, flags);
        EXPECT_EQ(flags, (worker::ModelFlags{step.loaded_weights, step.loaded, true})) << "step " << number;
        ++number;
    }
    // Only an unload looks at the deployment (the others meet it in the algorithm's absence).
    EXPECT_EQ(worker::refusal(ModelTask::unload, {true, true, false}), worker::kNotDeployed);
    EXPECT_EQ(worker::refusal(ModelTask::to_cpu, {true, false, false}), std::nullopt);
}

// Parsing stops at the first character that is not part of the number, so "30s" gives 30. Zero, a
// negative number, a text without a number and an unset variable fall back to 600.
TEST(PausedTimeoutSetting, APositiveNumberOrTheDefault) {
    struct Case { const char* text; double seconds; } cases[] = {
        {nullptr, 600.0}, {"", 600.0}, {"2.5", 2.5}, {"0", 600.0}, {"-3", 600.0}, {"soon", 600.0}, {"30s", 30.0}};
    for (const Case& c : cases) EXPECT_EQ(worker::paused_timeout_setting(c.text), c.seconds) << (c.text ? c.text : "unset");
}

namespace {

// A type of its own, so that fault_of() can tell a failed publication from an ordinary error.
struct Unpublished : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Not derived from std::exception on purpose of the tests: it passes handlers for ordinary errors
// and is classed as an interrupt.
struct Interrupt {};

// A video of `frames` frames whose surroundings record what the detection does to them, on a
// clock that moves only while the detection waits.
struct RecordedVideo : worker::VideoDetection {
    explicit RecordedVideo(int frames) : frames(frames) {}

    // Must stay above declared, whose default copies it: members are initialised in the order of
    // their declaration.
    int frames;
    int declared = frames;  // as the file's header says
    // Index of the frame to detect next. It advances when a detection succeeds, so after one it is
    // a step ahead of the frame being reported.
    int next = 0;
    bool model_loaded = true, flag = true, open = true;
    // The limit in seconds and the text that the timeout message shows for it.
    worker::PausedTimeout timeout{600.0, "600"};
    std::function<void(int)> on_detect;  // may throw, pause or unload
    std::function<void(int)> on_wait;    // told how many waits there were
    std::function<void(const std::string&)> on_report;
    // The log the tests compare. A change made straight to flag, as the hooks do, leaves no entry;
    // one through set_detecting() does.
    std::vector<std::string> events;
    std::vector<std::chrono::milliseconds> waits;
    Clock::time_point clock{};

    bool loaded() override { return model_loaded; }
    bool detecting() override { return flag; }
    void set_detecting(bool value) override {
        flag = value;
        events.push_back(value ? "flag set" : "flag cleared");
    }
    worker::PausedTimeout paused_timeout() override { return timeout; }
    bool capture_open() override { return open; }
    // Does not advance next; detect_frame() does that.
    bool read_frame() override { return open && next < frames; }
    bool ended_early() override { return next < declared; }
    void release_capture() override {
        open = false;
        events.push_back("released");
    }
    void detect_frame() override {
        // Called before the index moves on, so a hook that throws leaves this frame undetected and
        // next unchanged.
        if (on_detect) on_detect(next);
        ++next;
    }
    // The detection has already advanced next, so the frame just done is one lower.
    void report_detections() override { report("detected " + std::to_string(next - 1)); }
    void report_end() override { report("video_ended"); }
    void report_error(std::string_view text) override { report("error: " + std::string(text)); }
    void report_error(const std::exception_ptr& failure) override {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            report_error(error.what());
        }
    }
    worker::Fault fault_of(const std::exception_ptr& failure) override {
        try {
            // Has to precede the std::exception handler: Unpublished derives from it, and the
            // broader handler would class it as ordinary.
            std::rethrow_exception(failure);
        } catch (const Unpublished&) {
            return worker::Fault::unpublished;
        } catch (const std::exception&) {
            return worker::Fault::ordinary;
        } catch (...) {
            return worker::Fault::interrupt;
        }
    }
    void wait_for_resumption(std::chrono::milliseconds slice) override {
        waits.push_back(slice);
        // Moves the simulated clock by the full slice instead of sleeping, so a pause of any
        // length takes no real time.
        clock += slice;
        // Runs after the wait is recorded, so the first call is told 1. Resuming or superseding
        // from here takes effect once this wait returns.
        if (on_wait) on_wait(int(waits.size()));
    }
    Clock::time_point now() override { return clock; }

    void report(const std::string& event) {
        // Comes before the recording, so an event whose hook throws is missing from the log, like
        // one that was not published.
        if (on_report) on_report(event);
        events.push_back(event);
    }
};

using Events = std::vector<std::string>;

// The upper bound is excluded: detected(0, 3) is frames 0, 1 and 2.
Events detected(int from, int to) {
    std::vector<std::string> events;
    for (int i = from; i < to; ++i) events.push_back("detected " + std::to_string(i));
    return events;
}

Events operator+(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(WholeVideo, ReportsEveryFrameThenTheEndWhateverStoppedIt) {
    RecordedVideo all(4);
    worker::run_whole_video(all);
    EXPECT_EQ(all.events, (detected(0, 4) + Events{"video_ended", "released"}));

    // A failed frame, a stop request and an unload all end it with video_ended.
    for (int fault = 0; fault < 3; ++fault) {
        RecordedVideo video(6);
        video.on_detect = [&](int index) {
            // Frame 2 is where each fault strikes. Both throws lose it and leave frames 0 and 1,
            // whereas an unload lets it finish and be reported before the loop stops, which
            // explains the 3 in the expected log.
            if (index != 2) return;
            if (fault == 0) throw std::runtime_error("frame 2 is unreadable");
            if (fault == 1) throw Interrupt{};
            video.model_loaded = false;
        };
        worker::run_whole_video(video);
        EXPECT_EQ(video.events, (detected(0, fault == 2 ? 3 : 2) + Events{"video_ended", "released"})) << fault;
    }
}

// An end event would tell the client that it has received everything, which is untrue once a frame
// was lost. The error goes to the caller instead, and the log stops after frame 1.
TEST(WholeVideo, AnUnpublishedFrameFailsWithoutClaimingTheEnd) {
    RecordedVideo video(6);
    video.on_report = [](const std::string& event) {
        if (event == "detected 2") throw Unpublished("couldn't publish the event detected");
    };
    EXPECT_THROW(worker::run_whole_video(video), Unpublished);
    EXPECT_EQ(video.events, detected(0, 2));
}

TEST(IncrementalDetection, RunsToTheEndAndClearsTheFlag) {
    RunGenerations runs;
    RecordedVideo video(3);
    // All 3 declared frames came, so ended_early() is false and no video_ended follows; the flag
    // cleared is the last entry.
    worker::run_incremental(video, runs, runs.begin());
    EXPECT_EQ(video.events, (detected(0, 3) + Events{"flag cleared"}));
    EXPECT_TRUE(video.open);  // the capture stays with the module
}

TEST(IncrementalDetection, AVideoShorterThanItsHeaderSaysReportsItsEnd) {
    RunGenerations runs;
    RecordedVideo short_video(3);
    // With 3 frames detected of 5 declared, a client counting frames would wait for two more, so
    // the end has to be told.
    short_video.declared = 5;
    worker::run_incremental(short_video, runs, runs.begin());
    EXPECT_EQ(short_video.events, (detected(0, 3) + Events{"flag cleared", "video_ended"}));
}

TEST(IncrementalDetection, APauseWaitsInShortSlicesUntilResumedOrTimedOut) {
    RunGenerations runs;
    RecordedVideo resumed(4);
    // Pauses during frame 1, which is still reported. The third wait sets the flag again, and
    // frames 2 and 3 follow.
    resumed.on_detect = [&](int index) { resumed.flag = index != 1; };
    resumed.on_wait = [&](int waits) { resumed.flag = waits == 3; };
    worker::run_incremental(resumed, runs, runs.begin());
    EXPECT_EQ(resumed.events, (detected(0, 4) + Events{"flag cleared"}));
    EXPECT_EQ(resumed.waits.size(), 3u);

    // Paused for good: the waits add up to the timeout, then the capture is closed and told.
    RecordedVideo paused(4);
    paused.timeout = {0.125, "0.125"};
    paused.on_detect = [&](int index) { paused.flag = index != 0; };
    worker::run_incremental(paused, runs, runs.begin());
    // The order counts: the capture is released before the error says that the video was closed,
    // and the flag is cleared last.
    EXPECT_EQ(paused.events,
              (detected(0, 1) + Events{"released",
                                       "error: video detection paused for more than 0.125 seconds without a "
                                       "resumption; the video was closed.",
                                       "flag cleared"}));
    std::chrono::milliseconds total{};
    for (auto wait : paused.waits) {
        // Short slices keep a resumption from going unnoticed for long. The lower bound matters
        // too, since a wait of zero would not move this clock and the pause could not time out.
        EXPECT_TRUE(wait >= 1ms && wait <= 50ms) << wait.count();
        total += wait;
    }
    // Slices of 50, 50 and 25 ms would make up the 125 exactly; the extra millisecond leaves room
    // for rounding up.
    EXPECT_TRUE(total >= 125ms && total <= 126ms) << total.count();

    // Paused past the timeout already (it was lowered meanwhile): no wait at all.
    RecordedVideo lowered(2);
    lowered.flag = false;
    lowered.timeout = {0.0, "0"};
    worker::run_incremental(lowered, runs, runs.begin());
    EXPECT_TRUE(lowered.waits.empty());
    EXPECT_FALSE(lowered.open);
}

TEST(IncrementalDetection, ANewerStartTakesOverFlagAndEvents) {
    RunGenerations runs;
    // Superseded during a detection: that frame is not reported, the flag is the newer run's.
    RecordedVideo during(5);
    auto generation = runs.begin();
    during.on_detect = [&](int index) {
        // Stands for a newer start that arrives while frame 1 is being detected.
        if (index == 1) runs.begin();
    };
    worker::run_incremental(during, runs, generation);
    // No flag entry either: clearing it here would stop the newer run.
    EXPECT_EQ(during.events, detected(0, 1));

    // Superseded while paused.
    RecordedVideo paused(5);
    generation = runs.begin();
    paused.flag = false;
    // The newer start comes during the first wait, so the old run must leave after that one wait
    // without reporting or clearing anything.
    paused.on_wait = [&](int) { runs.begin(); };
    worker::run_incremental(paused, runs, generation);
    EXPECT_TRUE(paused.events.empty());
    EXPECT_EQ(paused.waits.size(), 1u);
}

TEST(IncrementalDetection, FaultsAreReportedOrFailTheTask) {
    RunGenerations runs;
    // An ordinary error ends the stream with its text.
    RecordedVideo failed(5);
    failed.on_detect = [](int index) {
        if (index == 2) throw std::runtime_error("frame 2 is unreadable");
    };
    // Returns normally: the error event has told the client, so the task itself does not fail.
    worker::run_incremental(failed, runs, runs.begin());
    EXPECT_EQ(failed.events, (detected(0, 2) + Events{"error: frame 2 is unreadable", "flag cleared"}));

    // Lost frames: the flag is cleared and the task fails, which is the run's one report (an
    // error event as well would be a second, for whichever session comes next).
    RecordedVideo lost(5);
    lost.on_report = [&](const std::string& event) {
        if (event == "detected 2") throw Unpublished("couldn't publish the event detected");
    };
    EXPECT_THROW(worker::run_incremental(lost, runs, runs.begin()), Unpublished);
    EXPECT_EQ(lost.events, detected(0, 2) + Events{"flag cleared"});

    // A stop request fails the task and leaves the flag as it was.
    RecordedVideo stopped(5);
    stopped.on_detect = [](int index) {
        if (index == 1) throw Interrupt{};
    };
    // Unlike the whole-video loop, which ends with video_ended on the same interrupt, this one
    // passes it on to the caller.
    EXPECT_THROW(worker::run_incremental(stopped, runs, runs.begin()), Interrupt);
    EXPECT_EQ(stopped.events, detected(0, 1));
    EXPECT_TRUE(stopped.flag);
}

// A mark is the host name, a space and the process identity. It names a lost task when the host
// matches and that process is gone; a mark from another host proves nothing, as its processes
// can't be looked up here.
TEST(RunningMarks, OnlyMarksOfThisHostWhoseProcessIsGoneNameLostTasks) {
    std::string own = worker::running_mark("box-1");
    EXPECT_EQ(own, "box-1 " + worker::own_process_identity());
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Read before the child is reaped, while its start time is still available.
    std::string gone = "box-1 " + worker::process_identity(child).value_or("");
    ::waitpid(child, nullptr, 0);
    // substr(5) cuts off "box-1" and keeps the space and the identity, so two rows differ from the
    // lost one in the host name alone. A bare host name or an empty mark names no process and so
    // no lost task.
    struct Case { std::string mark; bool lost; } cases[] = {
        {own, false}, {gone, true}, {"box-2" + gone.substr(5), false}, {"box 1" + gone.substr(5), false},
        {"box-1", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(worker::names_lost_task(c.mark, "box-1"), c.lost) << c.mark;
    // A host name with spaces keeps its mark apart from the identity.
    EXPECT_TRUE(worker::names_lost_task("my box " + gone.substr(6), "my box"));
}
