/*
 * Starts child programs through posix_spawnp and waits in short slices, so that the caller's tick
 * can break in. run_shell hands its line to run_program, which spawns and waits; capture_program
 * first drains the child's standard output from a pipe and then waits the same way. When a tick
 * throws, stop_child ends and reaps the child before the exception travels on. Quoting and the
 * search-path lookup start nothing themselves.
 */
#include "core/host/processes.hpp"

#include "core/common/os_error.hpp"
#include "core/host/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace orvex::host {

namespace {

constexpr int kSliceMs = 50;

// Closes a descriptor on every path.
struct Fd {
    // -1 means nothing is held. Copying is deleted because two owners would close the same number
    // twice, by then perhaps another file's.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The child starts with default signal dispositions and mask: the interpreter ignores
// SIGPIPE, which a child must not inherit.
struct SpawnAttr {
    posix_spawnattr_t attr{};
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        // An ignored signal stays ignored across exec, whereas a handler is reset by it, so only
        // signals that may be ignored need listing.
        sigaddset(&defaults, SIGXFSZ);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &empty);
        // Without these flags posix_spawn disregards both sets stored above.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
    posix_spawn_file_actions_t actions{};
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The pointers in `args` borrow from `argv`, which must outlive the call; the list ends in the
// null that exec expects.
pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    SpawnAttr attr;
    pid_t pid = 0;
    int err = ::posix_spawnp(&pid, args[0], actions, &attr.attr, args.data(), environ);
    // posix_spawnp returns its error number instead of setting errno, so `err` is what goes into
    // the exception.
    if (err != 0) throw OsError(err, argv[0]);
    return pid;
}

// Folds both endings into one int: exit code 3 gives 3, death by SIGKILL (9) gives -9.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

// After an interrupt the child has usually had the terminal's SIGINT as well: it gets a
// quarter of a second to end on its own before it is killed; it is reaped either way.
void stop_child(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 25; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait is short; it is repeated when a signal
    // interrupts it.
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

// Reaps `pid`, calling `tick` between slices; a throwing tick kills and reaps the child.
int wait_child(pid_t pid, const Tick& tick) {
    // A pidfd turns readable when the child ends, so poll returns at once instead of sleeping out
    // its slice. If the call fails, fd is -1 and the loop falls back to 5 ms sleeps.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode_status(status);
        if (done == -1 && errno != EINTR) throw OsError(errno);
        try {
            if (tick) tick();
        } catch (...) {
            stop_child(pid);
            throw;
        }
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            ::poll(&p, 1, kSliceMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace

std::string shell_quote(std::string_view value) {
    // Without the quotes an empty value would vanish from the command line instead of staying an
    // argument.
    if (value.empty()) return "''";
    bool safe = true;
    for (char c : value) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
        safe = safe && ok;
    }
    if (safe) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted '
        // added, and a new one opened: it's becomes 'it'"'"'s'.
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

bool program_exists(const std::string& name, const std::optional<std::string>& path_variable) {
    auto executable = [](const std::string& candidate) {
        struct stat info {};
        return ::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return executable(name);
    std::string search;
    if (path_variable) {
        search = *path_variable;
    } else {
        size_t size = ::confstr(_CS_PATH, nullptr, 0);
        search.resize(size);
        if (size) {
            ::confstr(_CS_PATH, search.data(), size);
            // confstr counts the terminating null, which must not stay in the last folder's name.
            search.resize(size - 1);
        }
    }
    if (search.empty()) return false;
    size_t start = 0;
    // For "/bin:/usr/bin" the first colon is at 4, giving "/bin"; the search resumes at 5, finds
    // no further colon and takes the rest as the last folder.
    for (;;) {
        size_t end = search.find(':', start);
        std::string folder = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (executable(join_paths({folder, name}))) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

int run_shell(const std::string& line, const Tick& tick) {
    return run_program({"/bin/sh", "-c", line}, tick);
}

int run_program(const std::vector<std::string>& argv, const Tick& tick) {
    pid_t pid = spawn(argv, nullptr);
    return wait_child(pid, tick);
}

Captured capture_program(const std::vector<std::string>& argv, const Tick& tick) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as
    // descriptor 1 does not carry the flag and survives.
    check_os(::pipe2(fds, O_CLOEXEC));
    Fd read_end(fds[0]), write_end(fds[1]);
    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, write_end.fd, 1);
    posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn(argv, &files.actions);
    // The parent must drop its write end, or the pipe would keep a writer and read would never
    // report the end.
    write_end.reset();

    Captured result;
    char buffer[4096];
    for (;;) {
        pollfd p{read_end.fd, POLLIN, 0};
        int ready = ::poll(&p, 1, kSliceMs);
        if (ready > 0) {
            ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
            if (n > 0) {
                result.out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // Zero means that no writer is left. An interrupted read goes on to the tick and then
            // polls again.
            if (n == 0 || errno != EINTR) break;
        }
        try {
            if (tick) tick();
        } catch (...) {
            stop_child(pid);
            throw;
        }
    }
    read_end.reset();
    // End of output is not end of process: the child may close its output and run on, so the
    // status is still waited for, with ticks.
    result.status = wait_child(pid, tick);
    return result;
}

}  // namespace orvex::host
