// A terminal spinner: an animation drawn beside a text on its own thread, written straight to a
// terminal's file descriptor so the animation never needs the interpreter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvex::console {

struct Animation {
    std::vector<std::string> frames;
    std::chrono::milliseconds interval;
};

// The named animations ("point": three dots with one lit, moving right).
const Animation* find_animation(std::string_view name);
// Foreground code of a spinner colour name ("red", "cyan", ...); nullopt for unknown names.
std::optional<std::string_view> spinner_colour(std::string_view name);

enum class Side { left, right };

// Columns that `text` takes on a terminal: escape sequences take none, each code point one.
size_t visible_width(std::string_view text);
// The longest start of `text` that fits in `columns` visible columns, escape sequences kept.
std::string fit_width(std::string_view text, size_t columns);

class Spinner {
public:
    Spinner(Animation animation, std::string text, Side side);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    const std::string& text() const { return text_; }
    void set_colour_code(std::string code);
    std::string colour_code() const;

    // One frame, ready to write: back to column 0, the line, erase the rest. `columns` 0 means
    // unknown width; otherwise the line is cut to fit so it never wraps.
    std::string frame_text(size_t index, size_t columns) const;
    // The finished line: the text and the mark on the spinner's side, without a line end.
    std::string final_line(std::string_view mark) const;

    bool running() const;
    // Starts drawing to `fd` on a thread of its own; nothing when already running.
    void start(int fd);
    // Ends the animation and erases its line; nothing when not running.
    void stop();
    // Ends the animation and finishes its line with `mark` and a line end. Returns false when
    // the spinner was not running (nothing written then).
    bool ok(std::string_view mark);

private:
    void run(int fd);
    bool halt();

    Animation animation_;
    std::string text_;
    Side side_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string colour_;
    bool stopping_ = false;
    int fd_ = -1;
    std::thread thread_;
};

// Writes all of `data` to `fd`, retrying after interruptions; errors are dropped.
void write_all(int fd, std::string_view data);
// The width of the terminal on `fd`, 0 when unknown.
size_t terminal_columns(int fd);

}  // namespace orvex::console
