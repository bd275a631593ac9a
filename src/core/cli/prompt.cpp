/*
 * Supplies the steps of a terminal prompt: coloured text, echo switched off for a scope, a line
 * read in steps and a complete write. The reader keeps no state between calls; the partial input
 * lives in the caller's string, which must be passed in again after Pending.
 */
#include "core/cli/prompt.hpp"

#include "core/console/lines.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace orvex::cli {

namespace {
using console::BRIGHT;
using console::CYAN;
using console::RESET_ALL;

#ifdef TCSASOFT
// TCSAFLUSH also discards input that was received but not yet read, so keys typed before the
// switch do not end up in the line.
constexpr int TC_FLAGS = TCSAFLUSH | TCSASOFT;
#else
constexpr int TC_FLAGS = TCSAFLUSH;
#endif
}  // namespace

// No reset follows the last colour, so later output stays bright cyan until the caller writes one.
std::string prompt_text(std::string_view label) {
    std::string out;
    out += BRIGHT;
    out += CYAN;
    out += "[*]";
    out += RESET_ALL;
    out += " ";
    out += label;
    out += ": ";
    out += BRIGHT;
    out += CYAN;
    return out;
}

EchoOff::EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd_, TC_FLAGS, &quiet) == 0;
}

bool EchoOff::restore() {
    if (!active_) return true;
    // Cleared first, so the destructor does nothing after an explicit restore().
    active_ = false;
    return tcsetattr(fd_, TC_FLAGS, &saved_) == 0;
}

EchoOff::~EchoOff() {
    restore();
}

ReadStatus read_line_step(int fd, std::string& line, int timeout_ms) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts again for each byte: it bounds the silence between bytes, not the
        // time for the line.
        int ready = poll(&p, 1, timeout_ms);
        if (ready < 0) return errno == EINTR ? ReadStatus::Pending : ReadStatus::Failed;
        if (ready == 0) return ReadStatus::Pending;
        // One byte at a time, so nothing after the line feed is taken from the input.
        char c = 0;
        ssize_t n = read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return ReadStatus::Pending;
            return ReadStatus::Failed;
        }
        // `line` may hold text here: "ab" without a line feed ends as End with "ab" kept.
        if (n == 0) return ReadStatus::End;
        if (c == '\n') return ReadStatus::Line;
        line.push_back(c);
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may accept only part of the text; the rest goes out in the next round.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace orvex::cli
