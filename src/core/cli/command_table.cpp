/*
 * Holds the table of sub-commands and turns a word list into a parsed command, a help request or a
 * rejection. The parser builds one CLI11 application from the table, with a slot per argument that
 * CLI11's callbacks fill. A parse clears the slots, adjusts the words, runs CLI11, and then either
 * reads the slots of the chosen sub-command or rewrites CLI11's exception as a message in this
 * program's own wording. The slots live as long as the parser and are shared by its parses, so
 * calls on one parser must not overlap.
 */
#include "core/cli/command_table.hpp"

#include <CLI/CLI.hpp>

#include <stdexcept>

namespace orvex::cli {

namespace {

Argument option(std::vector<std::string> flags, std::string dest, Count count = Count::One, bool required = false,
                std::string help = {}) {
    return Argument{std::move(flags), std::move(dest), count, required, std::move(help)};
}

// Has no flags and is never required: when it is left out, the command gets an empty Value instead
// of a rejection.
Argument positional(std::string name) {
    return Argument{{}, name, Count::Optional, false, {}};
}

// Stands for "the flag was given without a value" of a zero-or-one option; no typed value
// can contain it.
const std::string NO_VALUE = std::string("\0orvex:none", 11);

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// The help layout: positionals and options with a metavariable that tells how many values
// each one takes.
class Formatter : public CLI::Formatter {
public:
    // An entry without a help text ends after its name, not in the padding of the empty column.
    std::string make_option(const CLI::Option* opt, bool is_positional) const override {
        std::string line = CLI::Formatter::make_option(opt, is_positional);
        // Trailing spaces and newlines are cut and one newline is put back, so the next entry
        // still starts on its own line. A line of nothing else is kept as it came.
        size_t end = line.find_last_not_of(" \n");
        return end == std::string::npos ? line : line.substr(0, end + 1) + "\n";
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        // The order of these checks matters. Flags take no value and show nothing, and positionals
        // are settled before the counts are looked at. For install, --version (0 to 1) shows "
        // [TEXT]" and --weights " TEXT ..."; for setup, --version shows " TEXT REQUIRED".
        if (opt->get_expected_max() == 0) return {};
        if (opt->get_positional()) return " TEXT";
        if (opt->get_expected_min() == 0) return " [TEXT]";
        std::string out = opt->get_expected_max() > 1 ? " TEXT ..." : " TEXT";
        if (opt->get_required()) out += " REQUIRED";
        return out;
    }
};

}  // namespace

const std::vector<Command>& command_table() {
    // Built once and never changed, because the parser keeps pointers to these commands and
    // arguments. The order is part of the result: a parsed command is reported as its index here,
    // so setup is 0 and login is 1.
    static const std::vector<Command> table = {
        {"setup",
         "setup",
         {option({"-v", "--version"}, "version", Count::One, true, "orvex api version"),
          option({"-s", "--subfield"}, "subfield", Count::One, false, "orvex AI subfield")}},
        {"login",
         "login",
         {option({"-u", "--username"}, "username"), option({"-p", "--password"}, "password"),
          option({"-t", "--token"}, "token")}},
        {"logout", "logout", {}},
        {"install",
         "install_algorithm",
         {positional("algorithm_name"), option({"-v", "--version"}, "version", Count::Optional),
          option({"-w", "--weights"}, "weights", Count::OneOrMore)}},
        {"remove", "remove_algorithm", {positional("algorithm_name")}},
        {"ls", "list_", {positional("entity"), option({"--project-key"}, "project_key")}},
        {"ps", "list_running_algorithms", {}},
        {"kill", "kill_algorithm", {positional("algorithm_id")}},
        {"connect", "connect", {option({"--project-key"}, "project_key"), option({"--uuid"}, "uuid")}},
        {"unregister", "unregister", {positional("machine_uuid")}},
        {"set-project", "set_project", {positional("project_key")}},
        {"translate",
         "translate",
         {option({"-i", "--input"}, "input", Count::One, true, "input dataset folder path"),
          option({"-o", "--output"}, "output", Count::One, true, "output dataset folder path"),
          option({"-f", "--format"}, "format", Count::One, true, "target dataset format")}},
    };
    return table;
}

std::string Rejection::report() const {
    return usage + "\n" + prog + ": error: " + message + "\n";
}

namespace {

// One argument of a sub-command and what the current parse gave it. CLI11's callback writes
// through the slot's address, so a slot must not move once its option exists.
struct Slot {
    const Argument* argument = nullptr;
    CLI::Option* option = nullptr;
    bool seen = false;
    std::vector<std::string> values;  // of the last occurrence

    Value value() const {
        Value v;
        if (!seen) return v;
        switch (argument->count) {
            case Count::OneOrMore:
                v.kind = Value::Kind::List;
                v.items = values;
                break;
            case Count::Optional:
                // A bare flag arrives as NO_VALUE and leaves the Value empty, so "install demo -v"
                // and "install demo" give the same version. Any other text is read as for
                // Count::One.
                if (values.empty() || values.back() == NO_VALUE) break;
                [[fallthrough]];
            case Count::One:
                if (values.empty()) break;
                v.kind = Value::Kind::Text;
                v.text = values.back();
                break;
        }
        return v;
    }

    // "-v/--version" as reports name it; a positional by its name.
    std::string display() const {
        return argument->positional() ? argument->dest : join(argument->flags, "/");
    }
};

// The command belongs to the static table and the app to the root CLI::App; only the slots are
// owned here.
struct Sub {
    const Command* command = nullptr;
    CLI::App* app = nullptr;
    std::vector<std::unique_ptr<Slot>> slots;
};

}  // namespace

struct CommandParser::Impl {
    CLI::App root{"", std::string(PROGRAM)};
    CLI::Option* help = nullptr;
    std::vector<Sub> subs;

    Impl() {
        root.formatter(std::make_shared<Formatter>());
        // With CLI11's own help flag the root would throw CallForHelp; as a plain flag it is
        // merely counted, and parse() passes it on in Parsed::help.
        root.set_help_flag();  // the root's -h/--help is a plain flag read by the caller
        help = root.add_flag("-h,--help");
        // No sub-command at all is accepted, so a bare call or a lone -h still yields a Parsed.
        root.require_subcommand(0, 1);
        for (const Command& command : command_table()) {
            Sub sub;
            sub.command = &command;
            sub.app = root.add_subcommand(command.name);
            sub.app->set_help_flag("-h,--help", "show this help message and exit");
            for (const Argument& argument : command.arguments) {
                auto slot = std::make_unique<Slot>();
                slot->argument = &argument;
                // The callback captures this plain pointer, not the local unique_ptr: the heap
                // slot keeps its address while the unique_ptr and the Sub are moved into their
                // vectors.
                Slot* target = slot.get();
                // CLI11 reads "-v,--version" as two names of one option, and a name without a dash
                // as a positional.
                std::string names = argument.positional() ? argument.dest : join(argument.flags, ",");
                CLI::Option* opt = sub.app->add_option(
                    names,
                    [target](const CLI::results_t& results) {
                        target->seen = true;
                        target->values = results;
                        return true;
                    },
                    argument.help);
                // Each occurrence replaces the previous one: the last one given counts.
                opt->trigger_on_parse();
                // So "-w a b -w c" leaves only c in the slot.
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
                switch (argument.count) {
                    case Count::One:
                        opt->expected(1);
                        break;
                    case Count::Optional:
                        // The default string is what the callback receives for a flag without a
                        // value, which is how NO_VALUE reaches the slot.
                        if (!argument.positional()) opt->expected(0, 1)->default_str(NO_VALUE);
                        break;
                    case Count::OneOrMore:
                        opt->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
                        break;
                }
                if (argument.required) opt->required();
                // Kept so that missing_value() can find the slot from the option name in CLI11's
                // error text.
                slot->option = opt;
                sub.slots.push_back(std::move(slot));
            }
            subs.push_back(std::move(sub));
        }
    }

    // Callbacks run only for arguments that were given, so without this an argument left out would
    // keep its value from the parse before.
    void reset() {
        for (Sub& sub : subs)
            for (auto& slot : sub.slots) {
                slot->seen = false;
                slot->values.clear();
            }
    }

    // Also asked after a parse that threw, to learn which sub-command the rejection or the help is
    // about. Null when no sub-command was reached.
    Sub* selected() {
        for (Sub& sub : subs)
            if (sub.app->parsed()) return &sub;
        return nullptr;
    }

    Rejection reject(Sub* sub, std::string message) const {
        Formatter formatter;
        std::string prog(PROGRAM);
        const CLI::App* app = &root;
        if (sub) {
            prog += " " + sub->command->name;
            app = sub->app;
        }
        // The usage is that of the sub-command, or of the root when sub is null. Its trailing
        // newlines are dropped because report() adds its own.
        std::string usage = formatter.make_usage(app, prog);
        while (!usage.empty() && usage.back() == '\n') usage.pop_back();
        return Rejection{usage, prog, std::move(message)};
    }

    Rejection extras(Sub* sub) {
        std::vector<std::string> left = sub ? sub->app->remaining() : std::vector<std::string>{};
        std::vector<std::string> root_left = root.remaining();
        if (!sub) {
            // Without a sub-command, the first word is taken as a sub-command name.
            for (const std::string& word : root_left) {
                // Options are passed over to find the first plain word: "--x foo" is reported as
                // the invalid choice 'foo'. If there are only options, the words are reported as
                // unrecognized below.
                if (!word.empty() && word[0] == '-') continue;
                std::vector<std::string> choices;
                for (const Command& command : command_table()) choices.push_back("'" + command.name + "'");
                return reject(nullptr, "argument action: invalid choice: '" + word + "' (choose from " +
                                           join(choices, ", ") + ")");
            }
        }
        // The sub-command's usage is shown only if it has leftover words of its own; when all of
        // them were left with the root, the root's usage is shown. The message lists both, the
        // sub-command's first.
        Sub* reporter = left.empty() ? nullptr : sub;
        left.insert(left.end(), root_left.begin(), root_left.end());
        return reject(reporter, "unrecognized arguments: " + join(left, " "));
    }

    Rejection missing_value(Sub* sub, const CLI::ArgumentMismatch& error) {
        std::string text = error.what();
        if (sub) {
            // Relies on CLI11 starting this message with the option's name and a colon.
            // "--weights: ..." finds the slot of --weights and becomes "argument -w/--weights:
            // expected at least one argument". If no slot matches, CLI11's text is used as it is.
            std::string name = text.substr(0, text.find(':'));
            for (auto& slot : sub->slots) {
                if (slot->option->get_name() != name) continue;
                bool many = slot->argument->count == Count::OneOrMore;
                return reject(sub, "argument " + slot->display() + ": expected " +
                                       (many ? "at least one argument" : "one argument"));
            }
        }
        return reject(sub, text);
    }

    // CLI11's error names a single option, so the slots are searched for every required one not
    // seen. This works because the callbacks run during the parse, before the requirements are
    // checked: "translate -i a" reports "-o/--output, -f/--format".
    Rejection missing_required(Sub* sub, const CLI::RequiredError& error) {
        std::vector<std::string> names;
        if (sub)
            for (auto& slot : sub->slots)
                if (slot->argument->required && !slot->seen) names.push_back(slot->display());
        if (names.empty()) return reject(sub, error.what());
        return reject(sub, "the following arguments are required: " + join(names, ", "));
    }

    // Whether `word` is an option of the sub-command: one of its flags, alone or with a value
    // attached ("-uann", "--username=ann"), or its help flag.
    static bool option_word(const Sub& sub, std::string_view word) {
        if (word.size() < 2 || word[0] != '-') return false;
        std::string_view name = word;
        if (word[1] == '-') {
            name = word.substr(0, word.find('='));
        } else {
            // A short flag is its first two characters, whatever follows: "-uann" is compared as
            // "-u", while "-5" equals no flag and so can be a value.
            name = word.substr(0, 2);
        }
        if (name == "-h" || name == "--help") return true;
        for (const auto& slot : sub.slots)
            for (const std::string& flag : slot->argument->flags)
                if (flag == name) return true;
        return false;
    }

    // The words as the usual parsers read them, for the parser below:
    // - an option that needs a value, followed by another option word of its command, has no
    //   value: the word is not taken as one (negative numbers and a lone "-" are no option words);
    // - a short flag written with "=" ("-u=ann") has the text after "=" as its value.
    std::variant<std::vector<std::string>, Rejection> prepared(const std::vector<std::string>& args) {
        std::vector<std::string> words = args;
        // Leading help flags belong to the root. The word after them must name a command; if it
        // doesn't, the words go on unchanged and CLI11 decides what is wrong with them.
        size_t i = 0;
        while (i < words.size() && (words[i] == "-h" || words[i] == "--help")) ++i;
        if (i == words.size()) return words;
        Sub* sub = nullptr;
        for (Sub& candidate : subs)
            if (candidate.command->name == words[i]) sub = &candidate;
        if (!sub) return words;
        for (++i; i < words.size(); ++i) {
            // From here on the words are positionals, so they must not be read as flags.
            if (words[i] == "--") break;
            for (auto& slot : sub->slots) {
                const Argument& argument = *slot->argument;
                bool named = false, attached = false;
                for (const std::string& flag : argument.flags) {
                    named = named || flag == words[i];
                    attached = attached || (flag.size() == 2 && words[i].size() > 2 && words[i][2] == '=' &&
                                            words[i].compare(0, 2, flag) == 0);
                }
                if (attached) {
                    // Copied before the word is cut down to its flag. "-u=ann" becomes "-u" and
                    // "ann", and the ++i leaves i on the inserted value, so the outer loop does
                    // not examine it as an option.
                    std::string value = words[i].substr(3);
                    words[i].resize(2);
                    words.insert(words.begin() + static_cast<std::ptrdiff_t>(++i), value);  // given explicitly
                } else if (named && i + 1 < words.size() && !option_word(*sub, words[i + 1])) {
                    // Only the first value is stepped over. Further values of a list go through
                    // the loop, match no flag and stay as they are.
                    ++i;  // its value
                } else if (named && argument.count != Count::Optional && i + 1 < words.size()) {
                    // The next word is an option, so "login -u -p x" is rejected here with
                    // "argument -u/--username: expected one argument". Zero-or-one options may go
                    // without a value and don't get here; a flag that is the last word is left to
                    // CLI11 and missing_value().
                    bool many = argument.count == Count::OneOrMore;
                    return reject(sub, "argument " + slot->display() + ": expected " +
                                           (many ? "at least one argument" : "one argument"));
                }
                // Needed for more than speed: i may have moved on to the value, which the
                // remaining slots would otherwise compare with their flags.
                if (named || attached) break;
            }
        }
        return words;
    }

    Outcome parse(const std::vector<std::string>& args) {
        reset();
        auto words = prepared(args);
        if (auto* rejection = std::get_if<Rejection>(&words)) return std::move(*rejection);
        const auto& given = std::get<std::vector<std::string>>(words);
        // "login -u ann" goes in as "ann", "-u", "login". The copy is needed too, as CLI11
        // consumes the vector it is given.
        std::vector<std::string> reversed(given.rbegin(), given.rend());  // CLI11 pops from the back
        // ParseError is the base of the other types caught here, so its handler must stay last or
        // it would take them all.
        try {
            root.parse(reversed);
        } catch (const CLI::CallForHelp&) {
            Sub* sub = selected();
            if (sub) return HelpRequest{sub->app->help(std::string(PROGRAM))};
            return reject(nullptr, "unexpected help request");
        } catch (const CLI::ExtrasError&) {
            return extras(selected());
        } catch (const CLI::ArgumentMismatch& error) {
            return missing_value(selected(), error);
        } catch (const CLI::RequiredError& error) {
            return missing_required(selected(), error);
        } catch (const CLI::ParseError& error) {
            return reject(selected(), error.what());
        }
        Parsed parsed;
        parsed.help = help->count() > 0;
        if (Sub* sub = selected()) {
            // The position in subs equals the index in command_table(), since the constructor adds
            // one Sub per command in table order.
            parsed.command = static_cast<int>(sub - subs.data());
            // Arguments that were not given are listed too, with an empty Value, so a reader finds
            // each dest of the command.
            for (auto& slot : sub->slots) parsed.values.emplace_back(slot->argument->dest, slot->value());
        }
        return parsed;
    }
};

CommandParser::CommandParser() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where it is a complete type.
CommandParser::~CommandParser() = default;

Outcome CommandParser::parse(const std::vector<std::string>& args) {
    return impl_->parse(args);
}

std::vector<std::string> CommandParser::command_names() const {
    std::vector<std::string> names;
    for (const Command& command : command_table()) names.push_back(command.name);
    return names;
}

// The name must match the table exactly. The text comes from the parser as it was built, so no
// parse() is needed first.
std::string CommandParser::help_text(std::string_view command) const {
    for (const Sub& sub : impl_->subs)
        if (sub.command->name == command) return sub.app->help(std::string(PROGRAM));
    throw std::out_of_range("no such command: " + std::string(command));
}

}  // namespace orvex::cli
