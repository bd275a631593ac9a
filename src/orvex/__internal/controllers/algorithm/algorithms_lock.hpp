// One install or removal of algorithms at a time on this host: an install or removal that finds
// no record of a name clears what a killed install of it left, which must not be the work of
// one still running. The lock file lies in the system folder.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/os.hpp"
#include "core/common/lock_wait.hpp"
#include "orvex/__internal/controllers/controller_support.hpp"

#include <optional>
#include <string>

namespace orvex::controllers {

inline std::string algorithms_lock_path() {
    nb::object system_folder = bridge::import("orvex.__internal.data.config").attr("get_system_folder_path")();
    return bridge::fs_path(bridge::import("orvex.__internal.utils.system").attr("join_paths")(system_folder,
                                                                                          ".algorithms.lock"));
}

// The wait for the algorithms lock; it says once that it waits.
inline LockWait algorithms_lock_wait() {
    return LockWait(algorithms_lock_path(),
                    [] { info("another install or removal of an algorithm is running: waiting for it to end"); });
}

// One try of the wait; a lock that cannot be taken as the OSError of the file.
inline std::optional<FileLock> try_algorithms_lock(LockWait& wait) {
    try {
        return wait.attempt();
    } catch (const OsError& error) {
        bridge::raise_os_error(error);
    }
}

}  // namespace orvex::controllers
