#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "core/worker/capture.hpp"
#include "core/worker/process_identity.hpp"
#include "core/worker/run_generations.hpp"

using namespace std::chrono_literals;
using orvex::worker::Capture;
using orvex::worker::RunGenerations;

namespace {

std::string write_video(int frames) {
    auto path = std::filesystem::temp_directory_path() /
                ("orvex-worker-" + std::to_string(::getpid()) + "-" + std::to_string(frames) + ".avi");
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(32, 24));
    for (int i = 0; i < frames; ++i) writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(10 * (i + 1))));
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
    EXPECT_FALSE(runs.if_current(first, [&] { ++updates; }));
    EXPECT_TRUE(runs.if_current(second, [&] { ++updates; }));
    EXPECT_EQ(updates, 1);
}

TEST(RunGenerations, AWaitEndsOnAWakeOrANewStart) {
    RunGenerations runs;
    auto generation = runs.begin();
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(runs.wait(generation, 20ms));  // nothing happened: the slice passes
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15ms);

    for (bool supersede : {false, true}) {
        std::atomic<bool> current{false}, done{false};
        std::thread waiter([&] {
            current = runs.wait(generation, 10s);
            done = true;
        });
        std::this_thread::sleep_for(20ms);
        if (supersede) runs.begin();
        else runs.wake();
        waiter.join();
        EXPECT_TRUE(done);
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

TEST(Capture, AReleaseFromAnotherThreadEndsReading) {
    std::string path = write_video(200);
    Capture capture(path);
    std::filesystem::remove(path);
    std::atomic<int> frames{0};
    std::thread reader([&] {
        cv::Mat frame;
        while (capture.read(frame)) {
            ++frames;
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
    EXPECT_EQ(own.rfind(std::to_string(::getpid()) + ":", 0), 0u);
    EXPECT_TRUE(orvex::worker::process_alive(own));

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    std::string identity = orvex::worker::process_identity(child).value_or("");
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(identity.empty());
    EXPECT_FALSE(orvex::worker::process_alive(identity));

    // The same number with another start time is another process.
    std::string pid = std::to_string(::getpid());
    for (const std::string& other : {pid + ":1", pid, std::string(":5"), std::string("x:1"), std::string()}) {
        EXPECT_FALSE(orvex::worker::process_alive(other)) << other;
    }
}
