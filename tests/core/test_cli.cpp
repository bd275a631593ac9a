/*
 * Checks the command-line parser, its help texts and the terminal prompt against exact expected
 * text. For the parser tables, words() cuts a line into arguments, CommandParser turns them into
 * an Outcome, and the test compares either the one-line form from describe() or the rejection's
 * report. Help requests are a third kind of Outcome with a test of their own. The prompt tests
 * work on real descriptors, a pseudo-terminal and a pipe, since echo and end of input are
 * properties of those. Renaming, adding or reordering commands and options in the command table
 * means changing the expected strings here too.
 */
#include "core/cli/command_table.hpp"
#include "core/cli/help_screen.hpp"
#include "core/cli/prompt.hpp"

#include <gtest/gtest.h>

#include <map>
#include <pty.h>
#include <unistd.h>

using namespace orvex::cli;

namespace {

// Splits on spaces without any quoting. The flag any tells an empty argument from no argument:
// "install -v ~" gives "install", "-v" and "", while a run of spaces adds nothing and an empty
// line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool any = false;
    for (char c : line) {
        if (c == ' ') {
            if (any) out.push_back(word);
            word.clear();
            any = false;
        } else if (c == '~') {  // stands for an empty argument
            // Only marks the word as present and adds no character, so a lone ~ ends up as an
            // empty string.
            any = true;
        } else {
            word += c;
            any = true;
        }
    }
    // The last word has no space after it, so it is added here.
    if (any) out.push_back(word);
    return out;
}

// The parsed values as one line: "dest=text", "dest=None", "dest=[a,b]".
std::string describe(const Parsed& parsed) {
    // A help flag seen before the command is kept as a prefix, so "-h ps" reads "help ps". A
    // negative command index means that no command was given and prints as "-", which makes a bare
    // "-h" read "help -".
    std::string out = parsed.help ? "help " : "";
    out += parsed.command < 0 ? "-" : command_table()[parsed.command].name;
    for (const auto& [dest, value] : parsed.values) {
        out += " " + dest + "=";
        // Text is quoted so that an absent value (None), an empty one ('') and the word None
        // ('None') stay apart. List items are not quoted.
        switch (value.kind) {
            case Value::Kind::None: out += "None"; break;
            case Value::Kind::Text: out += "'" + value.text + "'"; break;
            case Value::Kind::List: {
                out += "[";
                for (size_t i = 0; i < value.items.size(); ++i) out += (i ? "," : "") + value.items[i];
                out += "]";
            }
        }
    }
    return out;
}

struct ParseCase {
    std::string line;
    std::string expected;
};

// An empty fixture that only carries the parameter; each entry of the table below becomes a test
// of its own.
class CliParses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CliParses, IntoTheRecord) {
    CommandParser parser;
    Outcome outcome = parser.parse(words(GetParam().line));
    // Checked before std::get, which would throw on another alternative. When it fails, the
    // message shows the parser's report, or "help" if the line was taken as a help request.
    ASSERT_TRUE(std::holds_alternative<Parsed>(outcome))
        << GetParam().line << ": " << (std::holds_alternative<Rejection>(outcome) ? std::get<Rejection>(outcome).report() : "help");
    EXPECT_EQ(describe(std::get<Parsed>(outcome)), GetParam().expected) << GetParam().line;
}

// The cases fix these rules: -h before the command sets a flag and parsing goes on; a repeated
// option keeps its last value, so "-w a.pt -w b.pt" gives [b.pt] and not both; install's -v may
// stand without a value and then reads None, unlike "-v ~", which gives ''; -w takes the words up
// to the next option; after "--" a dashed word is a positional, as in "ls -- -x". Only the first
// "=" separates, so "-p==x" gives "=x". Options that were not given are still listed, as None.
INSTANTIATE_TEST_SUITE_P(
    CommandTable, CliParses,
    ::testing::Values(
        ParseCase{"", "-"}, ParseCase{"-h", "help -"}, ParseCase{"--help", "help -"},
        ParseCase{"-h login", "help login username=None password=None token=None"},
        ParseCase{"-h -h ps", "help ps"},
        ParseCase{"setup -v 2", "setup version='2' subfield=None"},
        ParseCase{"setup --version=2 -s ocr", "setup version='2' subfield='ocr'"},
        ParseCase{"setup -v2 --subfield my-field", "setup version='2' subfield='my-field'"},
        ParseCase{"setup -v 1 -v 2", "setup version='2' subfield=None"},
        ParseCase{"login -u ann -p -secret- -t tok", "login username='ann' password='-secret-' token='tok'"},
        ParseCase{"logout", "logout"},
        ParseCase{"install", "install algorithm_name=None version=None weights=None"},
        ParseCase{"install yolo -v", "install algorithm_name='yolo' version=None weights=None"},
        ParseCase{"install -v 3 yolo", "install algorithm_name='yolo' version='3' weights=None"},
        ParseCase{"install -v -w a.pt", "install algorithm_name=None version=None weights=[a.pt]"},
        ParseCase{"install yolo -w a.pt b.pt", "install algorithm_name='yolo' version=None weights=[a.pt,b.pt]"},
        ParseCase{"install -w a.pt -w b.pt", "install algorithm_name=None version=None weights=[b.pt]"},
        ParseCase{"install -v ~", "install algorithm_name=None version='' weights=None"},
        ParseCase{"remove yolo", "remove algorithm_name='yolo'"},
        ParseCase{"ls", "ls entity=None project_key=None"},
        ParseCase{"ls machines --project-key k1", "ls entity='machines' project_key='k1'"},
        ParseCase{"ls --project-key=k1 machine", "ls entity='machine' project_key='k1'"},
        ParseCase{"ls -- -x", "ls entity='-x' project_key=None"},
        ParseCase{"ps", "ps"}, ParseCase{"kill 3f2a", "kill algorithm_id='3f2a'"},
        ParseCase{"kill setup", "kill algorithm_id='setup'"},
        ParseCase{"connect", "connect project_key=None uuid=None"},
        ParseCase{"connect --uuid u1 --project-key k", "connect project_key='k' uuid='u1'"},
        ParseCase{"unregister u1", "unregister machine_uuid='u1'"},
        ParseCase{"set-project", "set-project project_key=None"},
        ParseCase{"set-project p1", "set-project project_key='p1'"},
        ParseCase{"translate -i in -o out -f paddleocr", "translate input='in' output='out' format='paddleocr'"},
        ParseCase{"translate --format yolo_darknet --output o --input i",
                  "translate input='i' output='o' format='yolo_darknet'"},
        // Only an option word of the command ends a value: negative numbers, a lone "-", other
        // dashed words and values given with "=" stay values.
        ParseCase{"login -u - -p -1", "login username='-' password='-1' token=None"},
        ParseCase{"login --username=-p --password=-t", "login username='-p' password='-t' token=None"},
        ParseCase{"login -u=-p -p==x -t=", "login username='-p' password='=x' token=''"},
        ParseCase{"install -v=3 -w=a.pt b.pt", "install algorithm_name=None version='3' weights=[a.pt,b.pt]"},
        ParseCase{"login -u -x", "login username='-x' password=None token=None"},
        ParseCase{"setup -v -2.5 -s -", "setup version='-2.5' subfield='-'"},
        ParseCase{"install -v -1 yolo", "install algorithm_name='yolo' version='-1' weights=None"},
        ParseCase{"install -w a.pt -", "install algorithm_name=None version=None weights=[a.pt,-]"}));

// The report is compared whole, usage line and final newline included.
struct RejectCase {
    std::string line;
    std::string report;
};

class CliRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(CliRejects, WithUsageAndReport) {
    CommandParser parser;
    Outcome outcome = parser.parse(words(GetParam().line));
    ASSERT_TRUE(std::holds_alternative<Rejection>(outcome)) << GetParam().line;
    EXPECT_EQ(std::get<Rejection>(outcome).report(), GetParam().report) << GetParam().line;
}

// Shared end of the reports for an unknown command. The names must stand in the order in which the
// parser lists them.
const std::string CHOICES =
    "(choose from 'setup', 'login', 'logout', 'install', 'remove', 'ls', 'ps', 'kill', 'connect', "
    "'unregister', 'set-project', 'translate')";

// The usage line shows how far parsing got: once a command is recognised it names that command,
// otherwise it is the general one. Command names must match in full and in case, so "log" and
// "LOGIN" are both refused. Missing required options are reported together, as for "translate -o
// out", and a leading -h does not waive them. An attached form also counts as an option word: in
// "login -t -pX" the -t is left without a value.
INSTANTIATE_TEST_SUITE_P(
    CommandTable, CliRejects,
    ::testing::Values(
        RejectCase{"setup", "Usage: orvex setup [OPTIONS]\norvex setup: error: the following arguments are "
                            "required: -v/--version\n"},
        RejectCase{"-h setup -s x", "Usage: orvex setup [OPTIONS]\norvex setup: error: the following arguments "
                                    "are required: -v/--version\n"},
        RejectCase{"translate -o out", "Usage: orvex translate [OPTIONS]\norvex translate: error: the following "
                                       "arguments are required: -i/--input, -f/--format\n"},
        RejectCase{"login -u", "Usage: orvex login [OPTIONS]\norvex login: error: argument -u/--username: "
                               "expected one argument\n"},
        RejectCase{"install -w", "Usage: orvex install [OPTIONS] [algorithm_name]\norvex install: error: "
                                 "argument -w/--weights: expected at least one argument\n"},
        RejectCase{"LOGIN", "Usage: orvex [OPTIONS] [SUBCOMMAND]\norvex: error: argument action: invalid "
                            "choice: 'LOGIN' " + CHOICES + "\n"},
        RejectCase{"-h Setup", "Usage: orvex [OPTIONS] [SUBCOMMAND]\norvex: error: argument action: invalid "
                               "choice: 'Setup' " + CHOICES + "\n"},
        RejectCase{"log", "Usage: orvex [OPTIONS] [SUBCOMMAND]\norvex: error: argument action: invalid choice: "
                          "'log' " + CHOICES + "\n"},
        RejectCase{"-x", "Usage: orvex [OPTIONS] [SUBCOMMAND]\norvex: error: unrecognized arguments: -x\n"},
        RejectCase{"login logout", "Usage: orvex login [OPTIONS]\norvex login: error: unrecognized arguments: "
                                   "logout\n"},
        RejectCase{"remove a b", "Usage: orvex remove [OPTIONS] [algorithm_name]\norvex remove: error: "
                                 "unrecognized arguments: b\n"},
        RejectCase{"ps --all", "Usage: orvex ps [OPTIONS]\norvex ps: error: unrecognized arguments: --all\n"},
        // An option followed by another option word of its command has no value.
        RejectCase{"login -u -p", "Usage: orvex login [OPTIONS]\norvex login: error: argument -u/--username: "
                                  "expected one argument\n"},
        RejectCase{"login -u ann --password --token=t", "Usage: orvex login [OPTIONS]\norvex login: error: "
                                                        "argument -p/--password: expected one argument\n"},
        RejectCase{"login -t -pX", "Usage: orvex login [OPTIONS]\norvex login: error: argument -t/--token: "
                                   "expected one argument\n"},
        RejectCase{"setup -v -s ocr", "Usage: orvex setup [OPTIONS]\norvex setup: error: argument -v/--version: "
                                      "expected one argument\n"},
        RejectCase{"-h setup -v --help", "Usage: orvex setup [OPTIONS]\norvex setup: error: argument "
                                         "-v/--version: expected one argument\n"},
        RejectCase{"install yolo -w -v 1", "Usage: orvex install [OPTIONS] [algorithm_name]\norvex install: "
                                           "error: argument -w/--weights: expected at least one argument\n"},
        RejectCase{"ls machines --project-key -h", "Usage: orvex ls [OPTIONS] [entity]\norvex ls: error: "
                                                   "argument --project-key: expected one argument\n"},
        RejectCase{"translate -i -o out -f yolo_darknet", "Usage: orvex translate [OPTIONS]\norvex translate: "
                                                          "error: argument -i/--input: expected one argument\n"}));

// Help asked for after the command gives a HelpRequest instead of a Parsed, even when a positional
// or a leading -h came before. "setup -h" also shows that help wins over the missing required -v.
TEST(CliSubCommandHelp, EndsParsingWithTheCommandsOwnText) {
    CommandParser parser;
    for (const char* line : {"setup -h", "login --help", "-h login -h", "install yolo -h"}) {
        Outcome outcome = parser.parse(words(line));
        ASSERT_TRUE(std::holds_alternative<HelpRequest>(outcome)) << line;
        // The command is the second word when the line starts with -h, as in "-h login -h", and
        // otherwise the first.
        std::string command = words(line)[words(line)[0] == "-h" ? 1 : 0];
        EXPECT_EQ(std::get<HelpRequest>(outcome).text, parser.help_text(command)) << line;
    }
}

TEST(CliSubCommandHelp, ListsUsageOptionsAndHelpTexts) {
    CommandParser parser;
    // Compared whole, so the column widths count as well: the descriptions line up behind the
    // longest entry, the one marked REQUIRED.
    EXPECT_EQ(parser.help_text("setup"),
              "Usage: orvex setup [OPTIONS]\n\n"
              "Options:\n"
              "  -h,--help                   show this help message and exit\n"
              "  -v,--version TEXT REQUIRED  orvex api version\n"
              "  -s,--subfield TEXT          orvex AI subfield\n\n");
    // Only fragments are checked from here on. "TEXT ..." marks an option that takes several
    // values, "[TEXT]" one whose value may be left out.
    std::string install = parser.help_text("install");
    EXPECT_NE(install.find("Usage: orvex install [OPTIONS] [algorithm_name]\n"), std::string::npos);
    EXPECT_NE(install.find("  -w,--weights TEXT ..."), std::string::npos);
    EXPECT_NE(install.find("  -v,--version [TEXT]"), std::string::npos);
    std::string translate = parser.help_text("translate");
    for (const char* text : {"input dataset folder path", "output dataset folder path", "target dataset format"})
        EXPECT_NE(translate.find(text), std::string::npos) << text;
    // Names are looked up with their case, and an unknown one throws instead of giving an empty
    // text.
    EXPECT_THROW(parser.help_text("SETUP"), std::out_of_range);
}

// The first result is dropped on purpose: the values a and b must not show up in the second parse,
// which has to start from None again.
TEST(CliSubCommandHelp, ParserCanBeReused) {
    CommandParser parser;
    parser.parse(words("login -u a -p b"));
    Outcome outcome = parser.parse(words("login"));
    EXPECT_EQ(describe(std::get<Parsed>(outcome)), "login username=None password=None token=None");
}

TEST(CliHelpScreen, BannerAndBlocks) {
    EXPECT_EQ(title_banner(), "\n Orvex CLI\n\n");
    // The name is put in capitals. A line with a colon becomes a bullet and keeps its own indent,
    // as "  a: b" does, while a plain line moves right by eight spaces: "  entry one" goes from
    // two to ten. The empty piece after the last newline gives the line of eight spaces, which is
    // why the empty text below has one too.
    EXPECT_EQ(help_block("set-project", "Usage: orvex set-project\n  entry one\nGroup:\n  a: b\n"),
              " \u25CB SET-PROJECT:\n"
              "\n    \u2022 Usage: orvex set-project\n\n"
              "          entry one\n"
              "\n    \u2022 Group:\n\n"
              "\n    \u2022   a: b\n\n"
              "        \n"
              "\n\n");
    EXPECT_EQ(help_block("ps", ""), " \u25CB PS:\n        \n\n\n");
    EXPECT_EQ(help_screen({{"a", "x"}, {"b", "y"}}),
              title_banner() + help_block("a", "x") + help_block("b", "y"));
}

TEST(CliPrompt, TextAndColours) {
    // The text ends by switching bold cyan on again without a reset, so whatever the terminal
    // shows next keeps that colour.
    EXPECT_EQ(prompt_text("username"), "\x1b[1m\x1b[36m[*]\x1b[0m username: \x1b[1m\x1b[36m");
}

// Uses a pseudo-terminal: what is written to master reaches slave as if it had been typed.
TEST(CliPrompt, ReadsLinesWithoutEchoOnATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    tcgetattr(slave, &before);
    // Echo has to be on at the start, or the checks below would pass without EchoOff doing
    // anything.
    ASSERT_TRUE(before.c_lflag & ECHO);
    {
        // The inner block sets the lifetime of quiet; the check after it relies on its destructor
        // having run.
        EchoOff quiet(slave);
        ASSERT_TRUE(quiet.active());
        termios during{};
        tcgetattr(slave, &during);
        EXPECT_FALSE(during.c_lflag & ECHO);
        // One write holds a full line and the start of another, so the reader has to stop at the
        // first line end.
        ASSERT_TRUE(write_all(master, " secret \nnext"));
        std::string line;
        ReadStatus status;
        // Pending means no full line yet, so the step is repeated on the same string until it
        // reports something else.
        while ((status = read_line_step(slave, line, 50)) == ReadStatus::Pending) {
        }
        EXPECT_EQ(status, ReadStatus::Line);
        // The newline is dropped but the spaces around the word stay, which matters for a
        // password.
        EXPECT_EQ(line, " secret ");
        line.clear();
        EXPECT_EQ(read_line_step(slave, line, 10), ReadStatus::Pending);  // "next" has no line end yet
    }
    // Read again after quiet is gone, to see that the terminal has its echo back.
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_TRUE(after.c_lflag & ECHO);
    close(master);
    close(slave);
}

TEST(CliPrompt, EchoOffIsInactiveOffATerminalAndEndOfInputIsSeen) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EchoOff quiet(fds[0]);
    EXPECT_FALSE(quiet.active());
    // The few bytes fit in the pipe's buffer, so the write finishes although nothing is reading
    // yet.
    write_all(fds[1], "partial");
    // Must come before the loop: a pipe reports its end only once every write end is closed, and
    // until then the step would have no end to see.
    close(fds[1]);
    std::string line;
    ReadStatus status;
    while ((status = read_line_step(fds[0], line, 50)) == ReadStatus::Pending) {
    }
    // Input that ends without a newline reports End rather than Line, yet the text read so far is
    // still in line.
    EXPECT_EQ(status, ReadStatus::End);
    EXPECT_EQ(line, "partial");
    close(fds[0]);
}

}  // namespace
