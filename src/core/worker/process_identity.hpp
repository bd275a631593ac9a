#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvex::worker {

// A process as "<pid>:<start time since boot>": a later process that got the same number (a
// restarted container's worker often does) has another identity.
std::optional<std::string> process_identity(pid_t pid);
std::string own_process_identity();

// Whether the process an identity names still runs.
bool process_alive(const std::string& identity);

}  // namespace orvex::worker
