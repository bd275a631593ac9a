/*
 * Checks the text that the console helpers produce, byte for byte where it is fixed: coloured
 * lines, timestamps, a spinner animated on its own thread, progress bars and tables. Pure
 * formatters are called with given values and compared with literals. The spinner writes to a pipe
 * instead of a terminal, so a test starts it, sleeps, stops it and then drains the pipe to see
 * what came out. The progress bar writes through a callback into a string. The timestamp test
 * changes the process-wide TZ variable and puts it back before it ends.
 */
#include "core/console/lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

using namespace orvex::console;

namespace {

// One composed line and the bytes it must equal. The name is printed when the two differ, since
// strings full of escape codes are hard to tell apart.
struct LineCase {
    const char* name;
    std::string got;
    std::string want;
};

}  // namespace

TEST(ConsoleLines, ComposeEachKindByteForByte) {
    // The wanted bytes are spelled out instead of being built from constants such as YELLOW, so a
    // change to a constant fails here too. Mind where the reset goes: a status line has it right
    // after the prompt, a labelled line at its very end.
    const LineCase cases[] = {
        {"status", status_line("[orvex]", "done", ""), "\x1b[1m\x1b[36m[orvex]\x1b[0m done"},
        {"status with start", status_line("[orvex]", "done", "\n"), "\n\x1b[1m\x1b[36m[orvex]\x1b[0m done"},
        {"status empty text", status_line("[orvex]", "", ""), "\x1b[1m\x1b[36m[orvex]\x1b[0m "},
        {"error", error_line("[orvex]", "bad", "\n\n"), "\n\n\x1b[1m\x1b[36m[orvex] \x1b[31mERROR:\x1b[0m bad"},
        {"dated", dated_line("[orvex]", "up", "\n", "2023-02-18 09:05:07"),
         "\n[2023-02-18 09:05:07]\x1b[1m\x1b[36m [orvex]\x1b[0m up"},
        {"dated error", dated_error_line("[orvex]", "down", "", "2023-02-18 09:05:07"),
         "[2023-02-18 09:05:07]\x1b[1m\x1b[36m [orvex] \x1b[31mERROR:\x1b[0m down"},
        {"labelled", labelled_line(YELLOW, "step", FOREGROUND_RESET, "one", "\n"),
         "\n\x1b[1m\x1b[33mstep\x1b[39m one\x1b[0m"},
        {"other prompt", status_line(">>", "x", ""), "\x1b[1m\x1b[36m>>\x1b[0m x"},
        {"spinner", spinner_text("[orvex]", "installing"), "\x1b[1m\x1b[36m[orvex]\x1b[0m installing"},
        {"dated spinner", dated_spinner_text("[orvex]", "installing", "2023-02-18 09:05:07"),
         "[2023-02-18 09:05:07]\x1b[1m\x1b[36m [orvex] \x1b[0minstalling"},
        {"tick", success_mark(false), "\x1b[32m\xE2\x9C\x93\x1b[0m"},
        {"tick on windows", success_mark(true), ""},
    };
    for (const LineCase& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ConsoleLines, TimestampIsLocalTimeOfTheCurrentZone) {
    const char* saved = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::string restore = saved ? saved : "";
    // 2023-02-18 09:05:07 UTC
    const std::time_t when = 1676711107;
    // The number in a POSIX TZ string is what must be added to local time to reach UTC, so its
    // sign looks reversed: EST5 is five hours behind (09:05:07 becomes 04:05:07) and XYZ-14 is
    // fourteen ahead (23:05:07).
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(local_timestamp(when), "2023-02-18 09:05:07");
    setenv("TZ", "EST5", 1);  // the zone is picked up without a restart
    EXPECT_EQ(local_timestamp(when), "2023-02-18 04:05:07");
    setenv("TZ", "XYZ-14", 1);
    EXPECT_EQ(local_timestamp(when), "2023-02-18 23:05:07");
    // An unset TZ and an empty one are different states, so the null pointer decides between
    // restoring and unsetting. The checks above are EXPECT, which carry on after a mismatch, so
    // this line is still reached.
    if (saved) setenv("TZ", restore.c_str(), 1);
    else unsetenv("TZ");
    EXPECT_TRUE(std::regex_match(local_timestamp_now(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// ---- spinner ----

#include "core/console/spinner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace {

// Takes the place of the terminal a spinner writes to and owns both descriptors. The tests declare
// it before the spinner, so the spinner is destroyed first and its thread has ended before the
// descriptors close.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
            // The write end stays open in this same object, so a blocking read on an empty pipe
            // would wait forever instead of ending the loop in drain().
            fcntl(read_end, F_SETFL, O_NONBLOCK);
        }
    }
    ~Pipe() {
        close(read_end);
        close(write_end);
    }
    // Takes what it returns out of the pipe, so a second call shows just the output written in
    // between.
    std::string drain() const {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(read_end, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
        return out;
    }
};

// Dereferences the lookup without a check, so the name must be a known animation; the next test
// asserts that it is.
Spinner point_spinner(std::string text, Side side = Side::right) {
    return Spinner(*find_animation("point"), std::move(text), side);
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Spinner, NamedAnimationsAndColours) {
    const Animation* point = find_animation("point");
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->frames.size(), 5u);
    EXPECT_EQ(find_animation("dots9"), nullptr);
    EXPECT_EQ(spinner_colour("cyan"), CYAN);
    EXPECT_EQ(spinner_colour("Cyan"), std::nullopt);
    EXPECT_EQ(spinner_colour("orange"), std::nullopt);
}

TEST(Spinner, WidthsSkipEscapeSequences) {
    const std::string text = "\x1b[1m\x1b[36m[orvex]\x1b[0m \xE2\x9C\x93 ab";
    // Seven columns for [orvex], a space, one for the three-byte tick, a space and two letters
    // make 12. Cutting to 9 ends right after the tick with its bytes whole; cutting to 3 keeps the
    // escape codes before the cut, which take up no columns.
    EXPECT_EQ(visible_width(text), 12u);
    EXPECT_EQ(fit_width(text, 9), "\x1b[1m\x1b[36m[orvex]\x1b[0m \xE2\x9C\x93");
    EXPECT_EQ(fit_width(text, 3), "\x1b[1m\x1b[36m[or");
    EXPECT_EQ(fit_width(text, 40), text);
}

TEST(Spinner, FramesAndFinalLine) {
    Spinner right = point_spinner("work");
    right.set_colour_code(std::string(CYAN));
    // The carriage return draws over the previous frame and the closing erase code clears what a
    // longer one left behind. A width of 0 means no cut. With five frames, frame 6 is 6 mod 5 = 1
    // again.
    EXPECT_EQ(right.frame_text(1, 0), "\rwork \x1b[36m\u25CF\u2219\u2219\x1b[0m\x1b[K");
    EXPECT_EQ(right.frame_text(6, 80), right.frame_text(1, 80));  // frames repeat
    EXPECT_EQ(right.final_line("\u2713"), "work \u2713");
    Spinner left = point_spinner("work", Side::left);
    EXPECT_EQ(left.frame_text(0, 0), "\r\u2219\u2219\u2219 work\x1b[K");
    EXPECT_EQ(left.final_line("!"), "! work");
    // A line wider than the terminal is cut so it never wraps.
    Spinner wide = point_spinner("\x1b[1m" + std::string(50, 'x'));
    std::string frame = wide.frame_text(0, 20);
    // Leaves out the carriage return and the three-byte erase code, four bytes together. A
    // 20-column terminal gets 19 visible columns: 15 letters, a space and 3 dots. The reset after
    // the letters keeps their bold from running into the animation.
    EXPECT_EQ(visible_width(frame.substr(1, frame.size() - 4)), 19u);
    EXPECT_EQ(frame, "\r\x1b[1m" + std::string(15, 'x') + "\x1b[0m \u2219\u2219\u2219\x1b[K");
}

TEST(Spinner, AnimatesOnItsThreadUntilOk) {
    Pipe pipe;
    Spinner spinner = point_spinner("work");
    EXPECT_FALSE(spinner.ok("\u2713"));  // never started: nothing written
    spinner.start(pipe.write_end);
    spinner.start(pipe.write_end);  // already running: no second thread
    EXPECT_TRUE(spinner.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(spinner.ok("\u2713"));
    EXPECT_FALSE(spinner.running());
    std::string out = pipe.drain();
    EXPECT_EQ(out.rfind("\rwork \u2219\u2219\u2219\x1b[K", 0), 0u);
    // The final line begins with the same bytes, so three matches stand for at least two animation
    // frames and the tick line.
    EXPECT_GE(count(out, "\rwork "), 3u);
    const std::string last = "\rwork \u2713\x1b[K\n";
    // Asserted because the subtraction below would wrap around on shorter output.
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pipe.drain(), "");  // the thread is gone
}

TEST(Spinner, StopErasesTheLineAndDestructionEndsTheThread) {
    Pipe pipe;
    {
        // The inner scope destroys the spinner while the pipe is still open, so what is written at
        // its destruction can be drained afterwards.
        Spinner spinner = point_spinner("work");
        spinner.start(pipe.write_end);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        spinner.stop();
        std::string out = pipe.drain();
        EXPECT_EQ(out.substr(out.size() - 4), "\r\x1b[K");
        spinner.stop();  // not running: nothing
        EXPECT_EQ(pipe.drain(), "");
        spinner.start(pipe.write_end);  // a destroyed running spinner stops cleanly
    }
    std::string out = pipe.drain();
    EXPECT_EQ(out.substr(out.size() - 4), "\r\x1b[K");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pipe.drain(), "");
}

// ---------------------------------------------------------------- progress bars

#include "core/console/progress.hpp"

namespace {

// One call of the formatter and its result. Elapsed is in seconds, and a rate of -1 stands for an
// unknown one, printed as a question mark. The cases below are filled in by position, so the field
// order matters.
struct BarCase {
    double count, total;
    double elapsed, rate;
    bool bytes, ascii;
    const char* line;
};

class ProgressFormat : public ::testing::TestWithParam<BarCase> {};

TEST_P(ProgressFormat, LooksLikeTqdm) {
    const BarCase& c = GetParam();
    EXPECT_EQ(orvex::console::ProgressBar::format(c.count, c.total, c.elapsed, c.rate, 0,
                                                  orvex::console::ProgressStyle{c.bytes, c.ascii}),
              c.line);
}

// At 6 per second the remaining 70 take 11.67 s, shown as 00:11. Byte counts divide by 1024, so
// 1000 is 0.98k. 3725 s is 1:02:05. In ten cells, 55% is five full ones and a half, which the
// ASCII bar writes as the digit 5.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressFormat,
    ::testing::Values(
        BarCase{0, 100, 0, -1, false, false, "  0%|          | 0/100 [00:00<?, ?it/s]"},
        BarCase{30, 100, 5, 6, false, false, " 30%|\u2588\u2588\u2588       | 30/100 [00:05<00:11,  6.00it/s]"},
        BarCase{1000, 2000, 1, 1000, true, false,
                " 50%|\u2588\u2588\u2588\u2588\u2588     | 0.98k/1.95k [00:01<00:01, 0.98kB/s]"},
        BarCase{55, 100, 3725, -1, false, true, " 55%|#####5    | 55/100 [1:02:05<?, ?it/s]"},
        // No total, or a count past it: an open-ended counter.
        BarCase{2048, 0, 1, -1, true, false, "2.00kB [00:01, ?B/s]"},
        BarCase{2000, 1000, 2, 1000, true, false, "1.95kB [00:02, 0.98kB/s]"},
        // Fractional counts and totals are shown as they are.
        BarCase{30.7, 100, 0, -1, false, false, " 31%|\u2588\u2588\u2588       | 30.7/100 [00:00<?, ?it/s]"},
        BarCase{3, 5.0, 0, -1, true, false, " 60%|\u2588\u2588\u2588\u2588\u2588\u2588    | 3.00/5.00 [00:00<?, ?B/s]"},
        BarCase{1, 2.5, 0, -1, false, false, " 40%|\u2588\u2588\u2588\u2588      | 1/2.5 [00:00<?, ?it/s]"}));

TEST(ProgressFormat, FillsTheGivenWidth) {
    std::string line = orvex::console::ProgressBar::format(1, 3, 0, -1, 60, {});
    size_t columns = 0;
    // Counts the bytes that do not continue a UTF-8 character (10xxxxxx), so a three-byte block is
    // one column.
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    EXPECT_EQ(columns, 60u);
}

TEST(ProgressBar, DrawsAtOnceAndEndsItsLineOnClose) {
    std::string out;
    // The string is declared before the bar, so it outlives the callback that appends to it.
    orvex::console::ProgressBar bar(10, {}, [&](std::string_view text) { out += text; }, 0);
    // Puts the bar at 4 of 10, drawn as 40%; the 6 steps that follow reach the total.
    bar.start_at(4);
    bar.update(6);
    bar.close();
    bar.update(1);  // a closed bar ignores further steps
    EXPECT_EQ(bar.count(), 10);
    EXPECT_EQ(out.rfind("\r  0%", 0), 0u);
    EXPECT_NE(out.find("\r 40%"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 1), "\n");
    EXPECT_NE(out.find("100%|"), std::string::npos);
}

}  // namespace

#include "core/console/table.hpp"

// Columns stand two spaces apart and the last one gets no padding: ID is widened to the 12
// characters of its longest cell, plus 2. A row with fewer cells than headers ends after its last
// cell, and an empty field value leaves no trailing spaces.
TEST(ConsoleTable, ColumnsFitTheirWidestCellInCharacters) {
    EXPECT_EQ(format_table({"ID", "NAME"}, {{"0e621cca0a65", "yolo"}, {"1", "détecteur"}}),
              "ID            NAME\n0e621cca0a65  yolo\n1             détecteur\n");
    EXPECT_EQ(format_table({"A", "B"}, {}), "A  B\n");
    EXPECT_EQ(format_table({"A", "B", "C"}, {{"x"}}), "A  B  C\nx\n");
    EXPECT_EQ(format_fields({{"uuid", "m-1"}, {"public ip", ""}}), "uuid       m-1\npublic ip\n");
}
