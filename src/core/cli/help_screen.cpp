/*
 * Composes the help page as one string and writes nothing itself: help_screen starts from the
 * banner and appends what help_block makes of each pair, so the output goes wherever the caller
 * sends it.
 */
#include "core/cli/help_screen.hpp"

namespace orvex::cli {

std::string title_banner() {
    return "\n Orvex CLI\n\n";
}

std::string help_block(std::string_view command, std::string_view help_text) {
    std::string out = " \u25CB ";
    // Only ASCII a to z changes, whatever the locale; digits and hyphens pass through.
    for (char c : command) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    out += ":\n";
    // Every piece between line feeds counts, the empty last one after a final line feed too.
    size_t start = 0;
    for (;;) {
        size_t end = help_text.find('\n', start);
        std::string_view piece = help_text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                       : end - start);
        // One colon anywhere is enough, so "Usage: orvex" becomes a bullet.
        if (piece.find(':') != std::string_view::npos) {
            out += "\n    \u2022 ";
            out += piece;
            out += "\n\n";
        } else {
            out += "        ";
            out += piece;
            out += "\n";
        }
        // Tested after the piece is written, so an empty help text still yields one line of eight
        // blanks.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out += "\n\n";
    return out;
}

std::string help_screen(const std::vector<std::pair<std::string, std::string>>& commands) {
    std::string out = title_banner();
    for (const auto& [name, text] : commands) out += help_block(name, text);
    return out;
}

}  // namespace orvex::cli
