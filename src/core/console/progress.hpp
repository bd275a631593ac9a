// Console progress bars with the look users know from tqdm:
//   " 45%|████▌     | 900/2.00k [00:01<00:01, 850B/s]"
// percentage, bar, count/total, elapsed<remaining, rate; byte bars scale their numbers by 1024.
// A bar redraws its one line at most ten times a second, fitted to the width it was given.
// Counts and totals are real numbers: a fractional one is shown as it is ("30.7/100").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace orvex::console {

struct ProgressStyle {
    bool bytes = false;  // unit "B" with k/M/G... steps of 1024; else plain counts of "it"
    bool ascii = false;  // "123456789#" instead of block characters
};

class ProgressBar {
public:
    using Writer = std::function<void(std::string_view)>;
    using Clock = std::chrono::steady_clock;

    // `columns` is the line width to fill; 0 draws a bar of 10 characters without fitting.
    // Draws the empty bar at once.
    ProgressBar(double total, ProgressStyle style, Writer write, int columns);

    // Moves the count by `delta` (may be negative) and redraws when due.
    void update(double delta);
    // Moves the count to `position` exactly (forwards or back) and redraws when due.
    void move_to(double position);
    // Draws a step that the redraw limit held back, if any.
    void flush();
    // Starts the count at `position` without counting it in the rate (a resumed download).
    void start_at(double position);
    // Draws the final state with the overall rate and ends the line. Further calls do nothing.
    void close();

    double count() const { return count_; }
    double total() const { return total_; }
    bool closed() const { return closed_; }

    // One line of the bar for these figures; `rate` < 0 when unknown.
    static std::string format(double count, double total, double elapsed, double rate, int columns,
                              const ProgressStyle& style);

private:
    void redraw();
    void draw(double rate);
    double seconds_since(Clock::time_point then) const;

    double total_;
    ProgressStyle style_;
    Writer write_;
    int columns_;
    double count_ = 0;
    double initial_ = 0;
    Clock::time_point start_;
    Clock::time_point last_draw_;
    double last_draw_count_ = 0;
    // Exponential moving averages of counts and times between draws (smoothing 0.3).
    double average_count_ = 0, average_time_ = 0;
    size_t last_length_ = 0;
    bool closed_ = false;
};

// The width a bar fills on `fd`: the terminal's, else $COLUMNS - 1, else 0 (a fixed bar).
int bar_columns(int fd = 1);

}  // namespace orvex::console
