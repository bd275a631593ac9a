// The console prompt: its coloured text and the terminal reads behind it.
#pragma once

#include <string>
#include <string_view>

#include <termios.h>

namespace orvex::cli {

// "[*]" in bright cyan, the label and ": ", then bright cyan again for what the user types.
std::string prompt_text(std::string_view label);

// Switches echo off on a terminal for as long as it lives; the saved settings come back on
// every way out of the scope. `active()` is false when fd is no terminal.
class EchoOff {
public:
    explicit EchoOff(int fd);
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }
    // Puts the saved settings back now; false when the terminal refused them.
    bool restore();

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

enum class ReadStatus { Line, End, Pending, Failed };

// Reads bytes from fd into `line` until a line feed (Line; the line feed is dropped), the end
// of input (End), `timeout_ms` without input or an interrupted read (Pending: call again,
// `line` keeps what was read), or a read error (Failed, errno set).
ReadStatus read_line_step(int fd, std::string& line, int timeout_ms);

// Writes the whole text; false on a write error.
bool write_all(int fd, std::string_view text);

}  // namespace orvex::cli
