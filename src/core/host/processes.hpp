// Starting programs: the system shell for whole command lines, direct starts for argument
// lists, and a lookup on the executable search path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::host {

// Called at least every 50 ms while a child runs; it may throw to stop waiting, in which
// case the child is killed and reaped before the exception goes on.
using Tick = std::function<void()>;

// Quotes one value for the POSIX shell so that it stays one word and no character of it is
// read as syntax; values made only of safe characters are left bare.
std::string shell_quote(std::string_view value);

// True when `name` is an executable file (not a folder): tested as given when it holds a
// '/', else looked up in the folders of `path_variable` (the system default when absent).
bool program_exists(const std::string& name, const std::optional<std::string>& path_variable);

// Runs `line` through /bin/sh with the console inherited; returns the exit status, or the
// negated signal number when the child was killed by a signal.
int run_shell(const std::string& line, const Tick& tick);

// Starts argv[0] (searched on PATH when it holds no '/') without a shell, console inherited.
// Throws OsError when it cannot be started.
int run_program(const std::vector<std::string>& argv, const Tick& tick);

struct Captured {
    int status = 0;
    std::string out;
};

// Starts argv without a shell, collects its standard output; standard input and standard
// error go to /dev/null. Throws OsError when it cannot be started.
Captured capture_program(const std::vector<std::string>& argv, const Tick& tick);

}  // namespace orvex::host
