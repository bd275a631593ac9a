#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvex::worker {

// A process as "<pid>:<start time since boot>": a later process that got the same number (a
// restarted container's worker often does) has another identity.
std::optional<std::string> process_identity(pid_t pid);
std::string own_process_identity();

// Whether the process an identity names still runs.
bool process_alive(const std::string& identity);

// Long tasks leave a mark in the container's Redis while they run, "<host> <identity>": a
// worker that starts after one that died during such a task (the whole process killed, as the
// kernel does when memory runs out) records the task as failed instead of leaving it pending.
std::string host_name();
std::string running_mark(std::string_view host);
// Only marks of this host whose process is gone name lost tasks.
bool names_lost_task(std::string_view mark, std::string_view host);

}  // namespace orvex::worker
