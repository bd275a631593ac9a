// The console tool's title banner and help screen, composed from the sub-commands' help texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::cli {

// "\n Orvex CLI\n" followed by the line end of the print that writes it.
std::string title_banner();

// One block: the marker line with the name in capitals, then every line of the help text,
// lines with a colon as bullets between blank lines and the others shifted right, then a blank line.
std::string help_block(std::string_view command, std::string_view help_text);

// The banner, then one block per (command, help text) pair, in the order given.
std::string help_screen(const std::vector<std::pair<std::string, std::string>>& commands);

}  // namespace orvex::cli
