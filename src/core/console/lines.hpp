// Composition of the console's status, error, dated and labelled lines.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace orvex::console {

// Select-graphic-rendition codes.
inline constexpr std::string_view RESET_ALL = "\x1b[0m";
inline constexpr std::string_view BRIGHT = "\x1b[1m";
inline constexpr std::string_view RED = "\x1b[31m";
inline constexpr std::string_view GREEN = "\x1b[32m";
inline constexpr std::string_view YELLOW = "\x1b[33m";
inline constexpr std::string_view BLUE = "\x1b[34m";
inline constexpr std::string_view MAGENTA = "\x1b[35m";
inline constexpr std::string_view CYAN = "\x1b[36m";
inline constexpr std::string_view WHITE = "\x1b[37m";
inline constexpr std::string_view FOREGROUND_RESET = "\x1b[39m";

// Local time as "%Y-%m-%d %H:%M:%S" (honours a TZ changed since the last call).
std::string local_timestamp(std::time_t when);
std::string local_timestamp_now();

// Each returns the line without its line end.
std::string status_line(std::string_view prompt, std::string_view text, std::string_view start);
std::string error_line(std::string_view prompt, std::string_view text, std::string_view start);
std::string dated_line(std::string_view prompt, std::string_view text, std::string_view start,
                       std::string_view timestamp);
std::string dated_error_line(std::string_view prompt, std::string_view text, std::string_view start,
                             std::string_view timestamp);
std::string labelled_line(std::string_view label_code, std::string_view label, std::string_view text_code,
                          std::string_view text, std::string_view start);

// The check mark after a success line: empty on Windows, a green tick elsewhere.
std::string success_mark(bool on_windows);

// The text a spinner shows beside its animation; the dated form puts the space before the reset.
std::string spinner_text(std::string_view prompt, std::string_view text);
std::string dated_spinner_text(std::string_view prompt, std::string_view text, std::string_view timestamp);

}  // namespace orvex::console
