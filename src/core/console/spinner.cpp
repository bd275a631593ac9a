/*
 * Animates a text line on a terminal from a background thread, and measures and cuts text so that
 * the line can fit the terminal. start() launches run(), which builds a frame with frame_text(),
 * writes it and sleeps until the next one is due or a stop is asked for. stop() and ok() both go
 * through halt(), which joins the thread before they write, so a late frame can't overwrite their
 * closing output. mutex_ guards the colour, the stop flag and the thread handle; the text and the
 * animation stay as constructed and are read without it.
 */
#include "core/console/spinner.hpp"

#include "core/console/lines.hpp"

#include <cerrno>

#include <sys/ioctl.h>
#include <unistd.h>

namespace orvex::console {

const Animation* find_animation(std::string_view name) {
    // A function-local static, so the returned pointer stays valid for later calls and the caller
    // doesn't own it.
    static const Animation point{{"\u2219\u2219\u2219", "\u25CF\u2219\u2219", "\u2219\u25CF\u2219",
                                  "\u2219\u2219\u25CF", "\u2219\u2219\u2219"},
                                 std::chrono::milliseconds(125)};
    if (name == "point") return &point;
    return nullptr;
}

std::optional<std::string_view> spinner_colour(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"red", RED},   {"green", GREEN},     {"yellow", YELLOW}, {"blue", BLUE},
        {"magenta", MAGENTA}, {"cyan", CYAN}, {"white", WHITE},
    };
    for (const auto& [key, code] : table)
        if (key == name) return code;
    return std::nullopt;
}

namespace {

// Length of the escape sequence at `i` (CSI "ESC [ ... final" or a two-byte one), 0 if none.
size_t escape_length(std::string_view text, size_t i) {
    // An ESC that is the last byte has nothing after it to skip, so it is treated like an ordinary
    // character.
    if (text[i] != '\x1b' || i + 1 >= text.size()) return 0;
    if (text[i + 1] != '[') return 2;
    // For "\x1b[31m" at 0 the scan starts at 2, stops at the "m" in 4 and the length is 5. A
    // sequence with no final byte takes the rest of the text.
    size_t j = i + 2;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
    return j < text.size() ? j - i + 1 : text.size() - i;
}

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

size_t visible_width(std::string_view text) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size();) {
        if (size_t n = escape_length(text, i)) {
            i += n;
            continue;
        }
        // Only the first byte of a UTF-8 character counts, so the three bytes of "●" make one
        // column.
        if (!continuation(text[i])) ++columns;
        ++i;
    }
    return columns;
}

std::string fit_width(std::string_view text, size_t columns) {
    std::string out;
    size_t used = 0;
    for (size_t i = 0; i < text.size();) {
        // Escapes are tested before the width, so one that directly follows the last fitting
        // character, such as a colour reset, is still copied.
        if (size_t n = escape_length(text, i)) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        if (used == columns) break;
        // Takes the continuation bytes along with their first byte, so a cut never splits a
        // character.
        size_t end = i + 1;
        while (end < text.size() && continuation(text[end])) ++end;
        out.append(text.substr(i, end - i));
        ++used;
        i = end;
    }
    return out;
}

Spinner::Spinner(Animation animation, std::string text, Side side)
    : animation_(std::move(animation)), text_(std::move(text)), side_(side) {}

Spinner::~Spinner() {
    // Destroying a std::thread that is still joinable ends the program, so the thread has to be
    // joined first.
    stop();
}

void Spinner::set_colour_code(std::string code) {
    std::lock_guard lock(mutex_);
    colour_ = std::move(code);
}

std::string Spinner::colour_code() const {
    std::lock_guard lock(mutex_);
    return colour_;
}

std::string Spinner::frame_text(size_t index, size_t columns) const {
    // The index keeps growing while the spinner runs and the remainder wraps it; the animation
    // must have at least one frame.
    const std::string& frame = animation_.frames[index % animation_.frames.size()];
    std::string colour = colour_code();
    std::string text = text_;
    // Keep the whole line one column short of the edge so the terminal never wraps it.
    size_t frame_width = visible_width(frame) + 1;
    // With 20 columns and a three-column frame, frame_width is 4, so the text is cut to 15 and the
    // line takes 19. The first test keeps the unsigned subtraction from wrapping and leaves the
    // text whole for an unknown width of 0. The reset is added because the cut may drop the one
    // that ended the text's own colour.
    if (columns > frame_width + 1 && visible_width(text) > columns - frame_width - 1)
        text = fit_width(text, columns - frame_width - 1) + std::string(RESET_ALL);
    std::string drawn = colour.empty() ? frame : colour + frame + std::string(RESET_ALL);
    std::string line = side_ == Side::right ? text + " " + drawn : drawn + " " + text;
    // Erasing to the end of the line removes what a longer earlier line left behind.
    return "\r" + line + "\x1b[K";
}

std::string Spinner::final_line(std::string_view mark) const {
    return side_ == Side::right ? text_ + " " + std::string(mark) : std::string(mark) + " " + text_;
}

bool Spinner::running() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

void Spinner::start(int fd) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    // halt() leaves this flag set, so without the reset a second start would end before its first
    // frame.
    stopping_ = false;
    fd_ = fd;
    thread_ = std::thread([this, fd] { run(fd); });
}

void Spinner::run(int fd) {
    std::unique_lock lock(mutex_);
    for (size_t index = 0; !stopping_; ++index) {
        // frame_text() locks mutex_ itself through colour_code(), and a std::mutex can't be locked
        // twice by one thread. Releasing it also keeps a slow write from blocking the other
        // methods.
        lock.unlock();
        write_all(fd, frame_text(index, terminal_columns(fd)));
        lock.lock();
        // The predicate is checked before sleeping, so a stop requested during the write isn't
        // missed, and a spurious wake-up doesn't draw a frame early.
        wake_.wait_for(lock, animation_.interval, [this] { return stopping_; });
    }
}

bool Spinner::halt() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return false;
        stopping_ = true;
        // Moving the handle out under the lock lets one caller do the join; another finds it not
        // joinable and returns false. The join itself runs unlocked, because run() needs the mutex
        // to see the flag.
        thread = std::move(thread_);
    }
    wake_.notify_all();
    thread.join();
    return true;
}

void Spinner::stop() {
    if (halt()) write_all(fd_, "\r\x1b[K");
}

bool Spinner::ok(std::string_view mark) {
    if (!halt()) return false;
    write_all(fd_, "\r" + final_line(mark) + "\x1b[K\n");
    return true;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        // An interrupted write is repeated, and a partial one continues with the bytes that
        // remain.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

size_t terminal_columns(int fd) {
    struct winsize size {};
    // Fails when the descriptor is not a terminal, a pipe for example; 0 then tells frame_text()
    // not to cut.
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace orvex::console
