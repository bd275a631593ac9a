/*
 * Checks cropping, box drawing, frame reading and the writing of annotated videos against small
 * images and clips made on the spot. The video tests share one pattern: a temporary folder is
 * created first, write_video() puts a clip of known grey levels in it, and a reader or drawing job
 * works on that clip. Since the folder is declared first it is destroyed last, after the objects
 * that hold files in it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/vision/crop.hpp"

using orvex::vision::crop;

TEST(Crop, CutsTheBoxAndOwnsThePixels) {
    cv::Mat image(40, 60, CV_8UC3, cv::Scalar(1, 2, 3));
    image.at<cv::Vec3b>(12, 10) = cv::Vec3b(9, 9, 9);
    // The box is given as x, y, width, height while at() takes row, column, so the pixel set at
    // (12, 10) becomes (0, 0) of a box starting at x 10, y 12.
    cv::Mat piece = crop(image, 10, 12, 5, 4);
    ASSERT_EQ(piece.cols, 5);
    ASSERT_EQ(piece.rows, 4);
    EXPECT_EQ(piece.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
    // A plain cv::Mat region shares the pixels of its source and would turn black here; the crop
    // has to keep its old values.
    image.setTo(cv::Scalar(0, 0, 0));
    EXPECT_EQ(piece.at<cv::Vec3b>(1, 1), cv::Vec3b(1, 2, 3));
}

TEST(Crop, ClipsToTheImage) {
    cv::Mat image(40, 60, CV_8UC1, cv::Scalar(7));
    // The expected size is what is left after clipping: x from -5 with width 10 covers -5 to 5, of
    // which 0 to 5 lies in the image, and x 55 leaves 60 - 55 = 5 columns. A box with nothing left
    // gives an empty image, not an error.
    struct Case { long long x, y, w, h; int cols, rows; } cases[] = {
        {-5, -5, 10, 10, 5, 5},   // over the top-left corner
        {55, 35, 20, 20, 5, 5},   // over the bottom-right corner
        {70, 0, 5, 5, 0, 0},      // wholly outside
        {0, 0, 0, 10, 0, 0},      // no width
        {0, 0, -3, 10, 0, 0},     // negative width
    };
    for (const auto& c : cases) {
        cv::Mat piece = crop(image, c.x, c.y, c.w, c.h);
        EXPECT_EQ(piece.cols, c.cols) << c.x << "," << c.y;
        EXPECT_EQ(piece.rows, c.rows) << c.x << "," << c.y;
    }
}

TEST(Crop, RefusesAnEmptyImage) {
    EXPECT_THROW(crop(cv::Mat(), 0, 0, 1, 1), std::invalid_argument);
}

// ---------------------------------------------------------------- drawing, frames, .avi writing

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/common/os_error.hpp"
#include "core/vision/drawing.hpp"
#include "core/vision/drawing_job.hpp"
#include "core/vision/frames.hpp"

namespace vision = orvex::vision;

namespace {

// Creates a folder of its own for a test and removes it with its contents at the end of the scope.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // A writable array, not a literal pointer, because mkdtemp() replaces the X characters in
        // place.
        char pattern[] = "/tmp/orvex-vision-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Frame i is filled with the grey level 10 * i, so the order of frames can be told apart.
void write_video(const std::string& path, int frames, int fourcc) {
    // Size takes width then height, the Mat below rows then columns. The writer closes the file
    // when it goes out of scope, so the clip is complete once this function returns.
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, fourcc, 25, cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened()) << path;
    // Levels saturate at 255 from frame 26 on, so tests that compare levels need shorter clips;
    // the 30-frame ones are just counted or stopped.
    for (int i = 0; i < frames; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(10 * i)));
}

// Reads one channel of the middle pixel, which is enough because the frames are uniform and grey.
int grey(const cv::Mat& frame) {
    return frame.at<cv::Vec3b>(24, 32)[0];
}

}  // namespace

TEST(Drawing, TintsTheBoxAtItsOpacityAndLeavesTheRest) {
    for (double alpha : {0.0, 0.5, 1.0}) {
        cv::Mat frame(100, 100, CV_8UC3, cv::Scalar(100, 100, 100));
        // The box spans x 20 to 50 and y 60 to 90. The pixel at row 75, column 35 is its middle,
        // away from the border, and row 10, column 90 lies well outside.
        vision::draw_boxes(frame, {{20, 60, 30, 30, "", -1}}, alpha);
        cv::Scalar colour = vision::label_colour("");
        cv::Vec3b inside = frame.at<cv::Vec3b>(75, 35);
        // A linear blend: at opacity 0.5 a colour channel of 200 over 100 gives 150. The tolerance
        // of 1 absorbs rounding to whole levels.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(inside[c], 100 * (1 - alpha) + colour[c] * alpha, 1.0) << alpha;
        EXPECT_EQ(frame.at<cv::Vec3b>(10, 90), cv::Vec3b(100, 100, 100));
    }
}

TEST(Drawing, ClipsBoxesAndSkipsEmptyOnes) {
    cv::Mat frame(50, 50, CV_8UC3, cv::Scalar::all(0));
    cv::Mat before = frame.clone();
    vision::draw_boxes(frame, {{60, 60, 10, 10, "away", 0.5}, {10, 10, 0, 20, "flat", -1}}, 0.5);
    // NORM_INF is the largest single difference, so 0 means that no pixel changed, not even for a
    // label of the box outside the image.
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0);
    vision::draw_boxes(frame, {{-20, -20, 40, 40, "corner", 0.75}}, 0.5);
    EXPECT_GT(cv::norm(frame, before, cv::NORM_INF), 0);
}

TEST(Drawing, SameLabelSameColour) {
    EXPECT_EQ(vision::label_colour("car"), vision::label_colour("car"));
}

TEST(FrameReader, HandsOutEveryFrameInOrder) {
    TempFolder folder;
    struct Case { const char* name; int fourcc; } cases[] = {
        {"mjpeg.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G')},  // decoded on several threads
        {"mpeg4.avi", cv::VideoWriter::fourcc('F', 'M', 'P', '4')},  // decoded in order
    };
    for (const auto& c : cases) {
        write_video(folder / c.name, 20, c.fourcc);
        vision::FrameReader reader(folder / c.name, 3);
        EXPECT_EQ(reader.facts().frames, 20);
        cv::Mat frame;
        int count = 0;
        while (reader.next(frame)) {
            // With a tolerance of 5, frame 7 must read between 65 and 75, so a swap with a distant
            // frame is caught despite the lossy codecs.
            EXPECT_NEAR(grey(frame), 10 * count, 5) << c.name;  // levels 10 apart: order is still told
            ++count;
        }
        EXPECT_EQ(count, 20) << c.name;
        // Asking again after the end must keep answering false.
        EXPECT_FALSE(reader.next(frame));
    }
}

TEST(FrameReader, RefusesWhatIsNoVideo) {
    TempFolder folder;
    EXPECT_THROW(vision::FrameReader(folder / "missing.avi"), vision::VideoOpenError);
    std::FILE* file = std::fopen((folder / "text.avi").c_str(), "w");
    std::fputs("not a video", file);
    std::fclose(file);
    EXPECT_THROW(vision::probe_video(folder / "text.avi"), vision::VideoOpenError);
}

// A second stop() must do no harm, and next() refuses afterwards although 29 of the 30 frames were
// not handed out.
TEST(FrameReader, StopsEarly) {
    TempFolder folder;
    write_video(folder / "clip.avi", 30, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    vision::FrameReader reader(folder / "clip.avi", 2);
    cv::Mat frame;
    ASSERT_TRUE(reader.next(frame));
    reader.stop();
    reader.stop();
    EXPECT_FALSE(reader.next(frame));
}

TEST(FrameReader, CountsTheFramesThatDecodeUpToALimit) {
    TempFolder folder;
    write_video(folder / "clip.avi", 30, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    EXPECT_EQ(vision::decodable_frames(folder / "clip.avi", 100), 30);
    // The limit caps the count, so the result is the smaller of the two: 7 of 30 here, 30 when the
    // limit is 100.
    EXPECT_EQ(vision::decodable_frames(folder / "clip.avi", 7), 7);
    EXPECT_THROW(vision::decodable_frames(folder / "missing.avi", 5), vision::VideoOpenError);
}

TEST(DrawingJob, WritesOneFrameForEachDrawAndStopsAtTheVideosEnd) {
    TempFolder folder;
    write_video(folder / "clip.avi", 10, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    long long last = 0;
    bool done = false;
    {
        vision::DrawingJob job(folder / "clip.avi", folder / "out.avi", 0.3, [&](long long drawn, bool end) {
            last = drawn;
            done = done || end;
        });
        // Two draws more than the clip has frames; the surplus must not add frames to the output.
        for (int i = 0; i < 12; ++i) job.draw({{1, 1, 10, 10, "x", 0.9}});
        // Drawing goes on apart from the caller, so last and done are read after finish() has
        // ended the job.
        job.finish();
        EXPECT_FALSE(job.alive());
    }
    EXPECT_EQ(last, 10);
    EXPECT_TRUE(done);
    EXPECT_EQ(vision::probe_video(folder / "out.avi").frames, 10);
}

TEST(DrawingJob, AbortKeepsWhatWasDrawn) {
    TempFolder folder;
    write_video(folder / "clip.avi", 10, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    vision::DrawingJob job(folder / "clip.avi", folder / "out.avi", 0.3);
    // An empty list of boxes still writes its frame. The loop that follows waits until the four
    // are drawn, as an earlier abort could drop queued ones.
    for (int i = 0; i < 4; ++i) job.draw({});
    while (job.drawn() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job.abort();
    // Ignored after the abort: the output keeps 4 frames.
    job.draw({});
    job.finish();
    EXPECT_EQ(vision::probe_video(folder / "out.avi").frames, 4);
}

TEST(DrawingJob, AnOutputThatCannotBeCreated) {
    TempFolder folder;
    write_video(folder / "clip.avi", 2, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    try {
        vision::DrawingJob job(folder / "clip.avi", folder / "no/such/out.avi", 0.3);
        // Reached if the constructor does not throw; the failure has to surface there, before a
        // draw is queued.
        FAIL() << "no error";
    } catch (const orvex::OsError& error) {
        EXPECT_EQ(error.err(), ENOENT);
        EXPECT_EQ(error.path(), folder / "no/such/out.avi");
    }
}

TEST(DrawingJob, NeverWritesOverItsInput) {
    TempFolder folder;
    write_video(folder / "clip.avi", 2, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    std::filesystem::create_symlink(folder / "clip.avi", folder / "link.avi");
    auto size = std::filesystem::file_size(folder / "clip.avi");
    // Three spellings of one file: the path itself, a symbolic link and a path with a dot segment.
    // Comparing the strings would miss the last two.
    for (std::string output : {folder / "clip.avi", folder / "link.avi", folder.path.string() + "/./clip.avi"}) {
        try {
            vision::DrawingJob job(folder / "clip.avi", output, 0.3);
            FAIL() << output;
        } catch (const orvex::OsError& error) {
            EXPECT_EQ(error.err(), EINVAL);
        }
    }
    // An output opened before the check would have truncated the clip, even with the right error
    // thrown.
    EXPECT_EQ(std::filesystem::file_size(folder / "clip.avi"), size);
}
