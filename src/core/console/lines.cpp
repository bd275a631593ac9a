/*
 * Composes console lines as strings and prints none of them. Each composer lists its pieces in
 * display order, colour codes included, and join concatenates them, so a code's place in the list
 * decides which pieces it colours. The status, error, dated and spinner forms reset before the
 * text; labelled_line resets after it.
 */
#include "core/console/lines.hpp"

#include <time.h>

#include <initializer_list>

namespace orvex::console {

namespace {

// Sums the sizes first so the appends never reallocate. The views are read only during the call,
// and the result owns its bytes.
std::string join(std::initializer_list<std::string_view> pieces) {
    size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (std::string_view piece : pieces) out.append(piece);
    return out;
}

}  // namespace

std::string local_timestamp(std::time_t when) {
    // localtime_r is not required to read TZ again by itself, so this call has to come first.
    tzset();
    struct tm parts {};
    localtime_r(&when, &parts);
    char buffer[64];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(buffer, n);
}

std::string local_timestamp_now() {
    return local_timestamp(std::time(nullptr));
}

std::string status_line(std::string_view prompt, std::string_view text, std::string_view start) {
    return join({start, BRIGHT, CYAN, prompt, RESET_ALL, " ", text});
}

std::string error_line(std::string_view prompt, std::string_view text, std::string_view start) {
    // RED replaces only the colour; BRIGHT stays on until the reset, so "ERROR:" is bright red.
    return join({start, BRIGHT, CYAN, prompt, " ", RED, "ERROR:", RESET_ALL, " ", text});
}

std::string dated_line(std::string_view prompt, std::string_view text, std::string_view start,
                       std::string_view timestamp) {
    // The date stands before the first code, so it keeps whatever colour `start` leaves.
    return join({start, "[", timestamp, "]", BRIGHT, CYAN, " ", prompt, RESET_ALL, " ", text});
}

std::string dated_error_line(std::string_view prompt, std::string_view text, std::string_view start,
                             std::string_view timestamp) {
    return join({start, "[", timestamp, "]", BRIGHT, CYAN, " ", prompt, " ", RED, "ERROR:", RESET_ALL, " ", text});
}

std::string labelled_line(std::string_view label_code, std::string_view label, std::string_view text_code,
                          std::string_view text, std::string_view start) {
    // BRIGHT carries over into the text unless text_code itself switches it off.
    return join({start, BRIGHT, label_code, label, text_code, " ", text, RESET_ALL});
}

std::string success_mark(bool on_windows) {
    if (on_windows) return std::string();
    return join({GREEN, "\u2713", RESET_ALL});
}

std::string spinner_text(std::string_view prompt, std::string_view text) {
    return join({BRIGHT, CYAN, prompt, RESET_ALL, " ", text});
}

std::string dated_spinner_text(std::string_view prompt, std::string_view text, std::string_view timestamp) {
    return join({"[", timestamp, "]", BRIGHT, CYAN, " ", prompt, " ", RESET_ALL, text});
}

}  // namespace orvex::console
