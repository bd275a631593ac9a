/*
 * Draws a progress bar that overwrites its own line through the writer it was given. Position
 * changes pass through move_to, which stores each one but redraws only when enough time has passed
 * since the last draw; flush shows a change held back, and close draws a final state and ends the
 * line. redraw works out a smoothed rate, format turns the numbers into text, and draw pads and
 * writes it. Once closed, the bar ignores further moves, flushes and closes.
 */
#include "core/console/progress.hpp"

#include "core/console/spinner.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvex::console {
namespace {

// Weight of the newest step in the moving averages; the earlier average keeps the other 0.7.
constexpr double kSmoothing = 0.3;
// Seconds that must pass between draws caused by move_to.
constexpr double kMinInterval = 0.1;

std::string printf_text(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// 3 significant figures and a k/M/G... prefix: 999 -> "999", 1000 -> "0.98k" for 1024 steps.
std::string scaled(double number, double divisor) {
    static const char* const prefixes[] = {"", "k", "M", "G", "T", "P", "E", "Z"};
    for (const char* prefix : prefixes) {
        // The limits sit where rounding would add a digit: 999.5 would print as "1000", 99.95 as
        // "100.0" and 9.995 as "10.00". With divisor 1024, 1536 is divided once to 1.5 and gives
        // "1.50k".
        if (std::fabs(number) < 999.5) {
            if (std::fabs(number) < 99.95) {
                if (std::fabs(number) < 9.995) return printf_text("%1.2f", number) + prefix;
                return printf_text("%2.1f", number) + prefix;
            }
            return printf_text("%3.0f", number) + prefix;
        }
        number /= divisor;
    }
    return printf_text("%3.1f", number) + "Y";
}

std::string interval(double seconds) {
    // Fractions of a second are dropped: 3725.9 becomes 3725 and prints as "1:02:05", while 65
    // prints as "01:05".
    long long whole = static_cast<long long>(seconds);
    long long minutes = whole / 60, secs = whole % 60;
    long long hours = minutes / 60;
    minutes %= 60;
    char buffer[64];
    if (hours)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, minutes, secs);
    else
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", minutes, secs);
    return buffer;
}

// A plain count: whole numbers without a fraction, others in their shortest exact form.
std::string number_text(double number, const ProgressStyle& style) {
    if (style.bytes) return scaled(number, 1024);
    // Below 1e15 a double holds whole numbers exactly, and the digits fit the buffer of
    // printf_text.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15)
        return printf_text("%.0f", number);
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

std::string bar_text(double fraction, int width, bool ascii) {
    static const char* const unicode_steps[] = {" ", "\u258f", "\u258e", "\u258d", "\u258c",
                                                "\u258b", "\u258a", "\u2589", "\u2588"};
    static const char* const ascii_steps[] = {" ", "1", "2", "3", "4", "5", "6", "7", "8", "9", "#"};
    const char* const* steps = ascii ? ascii_steps : unicode_steps;
    int symbols = ascii ? 10 : 8;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Counts the filled part in steps of a cell, eighths for the block characters and tenths for
    // ASCII. Fraction 0.52 at width 10 gives 41 eighths: 5 full cells, then the one-eighth block,
    // then 4 blanks.
    long long eighths = static_cast<long long>(fraction * width * symbols);
    long long full = eighths / symbols, part = eighths % symbols;
    std::string text;
    for (long long i = 0; i < full; ++i) text += steps[symbols];
    // A full bar has no partial cell; without this test it would be one cell too wide.
    if (full < width) {
        text += steps[part];
        for (long long i = full + 1; i < width; ++i) text += ' ';
    }
    return text;
}

}  // namespace

std::string ProgressBar::format(double count, double total, double elapsed, double rate, int columns,
                                const ProgressStyle& style) {
    const char* unit = style.bytes ? "B" : "it";
    // A negative rate means "not known yet" and prints as "?".
    std::string rate_text =
        rate >= 0 ? (style.bytes ? scaled(rate, 1024) : printf_text("%5.2f", rate)) + unit + "/s"
                  : std::string("?") + unit + "/s";
    std::string elapsed_text = interval(elapsed);
    // A count past its total, or no usable total, is shown as an open-ended counter.
    if (!(total > 0) || !std::isfinite(total) || !std::isfinite(count) || count >= total + 0.5)
        return number_text(count, style) + unit + " [" + elapsed_text + ", " + rate_text + "]";
    // The count may still be up to half a unit past the total here, so the time left is held at
    // zero and bar_text clamps the fraction.
    double fraction = count / total;
    std::string remaining = rate > 0 ? interval(std::max(total - count, 0.0) / rate) : "?";
    std::string left = printf_text("%3.0f", fraction * 100) + "%|";
    std::string right = "| " + number_text(count, style) + "/" + number_text(total, style) + " [" + elapsed_text +
                        "<" + remaining + ", " + rate_text + "]";
    int width = 10;
    // Both sides are plain ASCII, so their byte lengths equal columns. The bar keeps at least one
    // cell even if the line then exceeds `columns`; with zero columns it is ten cells wide.
    if (columns > 0) width = std::max(1, columns - static_cast<int>(left.size() + right.size()));
    return left + bar_text(fraction, width, style.ascii) + right;
}

ProgressBar::ProgressBar(double total, ProgressStyle style, Writer write, int columns)
    : total_(total), style_(style), write_(std::move(write)), columns_(columns) {
    start_ = last_draw_ = Clock::now();
    draw(-1);
}

double ProgressBar::seconds_since(Clock::time_point then) const {
    return std::chrono::duration<double>(Clock::now() - then).count();
}

void ProgressBar::start_at(double position) {
    if (closed_) return;
    // The starting position also counts as already drawn, so progress made earlier inflates
    // neither the smoothed rate nor the overall one in close().
    count_ = initial_ = last_draw_count_ = position;
    draw(-1);
}

void ProgressBar::update(double delta) { move_to(count_ + delta); }

void ProgressBar::move_to(double position) {
    if (closed_) return;
    count_ = position;
    if (seconds_since(last_draw_) >= kMinInterval) redraw();
}

void ProgressBar::flush() {
    if (!closed_ && count_ != last_draw_count_) redraw();
}

void ProgressBar::redraw() {
    // Rate from moving averages of the steps between draws, weighted as tqdm does.
    double since = seconds_since(last_draw_);
    double moved = count_ - last_draw_count_;
    // Items and time are averaged separately and then divided. With averages of 10 items and 0.2
    // s, a step of 20 items in 0.1 s gives 13 and 0.17 s, about 76 per second.
    average_count_ = kSmoothing * moved + (1 - kSmoothing) * average_count_;
    average_time_ = kSmoothing * since + (1 - kSmoothing) * average_time_;
    last_draw_count_ = count_;
    last_draw_ = Clock::now();
    draw(average_time_ > 0 ? average_count_ / average_time_ : -1);
}

void ProgressBar::close() {
    if (closed_) return;
    double elapsed = seconds_since(start_);
    // The last line shows the mean over the whole run instead of the smoothed rate: from 40 to 100
    // in 30 s is 2 per second.
    draw(elapsed > 0 ? (count_ - initial_) / elapsed : -1);
    closed_ = true;
    write_("\n");
}

void ProgressBar::draw(double rate) {
    std::string line = format(count_, total_, seconds_since(start_), rate, columns_, style_);
    // Columns, not bytes: the block characters take three bytes each.
    size_t length = 0;
    for (unsigned char c : line) length += (c & 0xC0) != 0x80;
    std::string text = "\r" + line;
    // The carriage return erases nothing, so blanks must cover the tail of a longer previous line:
    // 50 columns followed by 46 needs 4.
    if (last_length_ > length) text.append(last_length_ - length, ' ');
    last_length_ = length;
    write_(text);
}

int bar_columns(int fd) {
    if (size_t columns = terminal_columns(fd)) return static_cast<int>(columns);
    if (const char* columns = std::getenv("COLUMNS")) {
        int value = std::atoi(columns);
        // One column stays free: "80" gives 79. Text that is no number reads as 0 and falls
        // through to the fixed width.
        if (value > 1) return value - 1;
    }
    return 0;
}

}  // namespace orvex::console
