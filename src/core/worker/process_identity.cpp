/*
 * Builds process identities from /proc and uses them to tell whether the process that left a mark
 * is gone.
 */
#include "core/worker/process_identity.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace orvex::worker {

std::optional<std::string> process_identity(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name (field 2) may hold spaces and parentheses: count fields after its end.
    size_t end = line.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(end + 1));
    std::string field;
    // The text after the parenthesis starts at field 3; field 22 is the start time.
    for (int number = 3; fields >> field; ++number) {
        if (number == 22) return std::to_string(pid) + ":" + field;
    }
    return std::nullopt;
}

std::string own_process_identity() {
    return process_identity(::getpid()).value_or(std::to_string(::getpid()));
}

bool process_alive(const std::string& identity) {
    size_t colon = identity.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    try {
        pid_t pid = static_cast<pid_t>(std::stol(identity.substr(0, colon)));
        // A reused pid has another start time, so the whole identity is compared.
        return pid > 0 && process_identity(pid) == identity;
    } catch (const std::exception&) {
        return false;
    }
}

std::string host_name() {
    char name[256] = {};
    // One byte is held back, so a truncated name still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string running_mark(std::string_view host) { return std::string(host) + " " + own_process_identity(); }

bool names_lost_task(std::string_view mark, std::string_view host) {
    // An identity holds no space, so the last one separates it: "box 42:900" gives host "box" and
    // identity "42:900".
    size_t space = mark.rfind(' ');
    if (space == std::string_view::npos || mark.substr(0, space) != host) return false;
    return !process_alive(std::string(mark.substr(space + 1)));
}

}  // namespace orvex::worker
