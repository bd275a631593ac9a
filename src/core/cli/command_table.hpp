// The `orvex` command table and its parser: argparse-like semantics on top of CLI11.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::cli {

// How many values an argument takes: exactly one, zero or one ("?"), one or more ("+").
enum class Count { One, Optional, OneOrMore };

struct Argument {
    std::vector<std::string> flags;  // "-v", "--version"; empty for a positional
    std::string dest;                // destination in the parsed record (the positional's name)
    Count count = Count::One;
    bool required = false;
    std::string help;

    bool positional() const { return flags.empty(); }
};

struct Command {
    std::string name;
    std::string handler;  // name of the function bound to `func`
    std::vector<Argument> arguments;
};

inline constexpr std::string_view PROGRAM = "orvex";

// The twelve sub-commands in their order, each with its arguments in the order they are added.
const std::vector<Command>& command_table();

struct Value {
    enum class Kind { None, Text, List } kind = Kind::None;
    std::string text;
    std::vector<std::string> items;
};

// A successful parse: the root flag, the chosen sub-command (index into the table) and
// one value per destination of that sub-command, in table order.
struct Parsed {
    bool help = false;
    int command = -1;
    std::vector<std::pair<std::string, Value>> values;
};

// A sub-command's own -h/--help: its generated help text, to be printed as is.
struct HelpRequest {
    std::string text;
};

// A rejected command line: the usage line of the parser that rejected it and the report.
struct Rejection {
    std::string usage;   // "Usage: orvex setup [OPTIONS]"
    std::string prog;    // "orvex setup"
    std::string message; // "the following arguments are required: -v/--version"

    // What goes to the error stream: the usage line, then "<prog>: error: <message>".
    std::string report() const;
};

using Outcome = std::variant<Parsed, HelpRequest, Rejection>;

class CommandParser {
public:
    CommandParser();
    ~CommandParser();
    CommandParser(const CommandParser&) = delete;
    CommandParser& operator=(const CommandParser&) = delete;

    // Parses the arguments that follow the program name.
    Outcome parse(const std::vector<std::string>& args);

    // Sub-command names in table order.
    std::vector<std::string> command_names() const;
    // The generated help text of a sub-command; throws std::out_of_range for an unknown name.
    std::string help_text(std::string_view command) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::cli
