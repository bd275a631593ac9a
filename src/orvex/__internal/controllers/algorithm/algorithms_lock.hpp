// One install or removal of algorithms at a time on this host: an install or removal that finds
// no record of a name clears what a killed install of it left, which must not be the work of
// one still running. The lock file lies in the system folder.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/os.hpp"
#include "core/common/file_lock.hpp"

#include <optional>
#include <string>

namespace orvex::controllers {

inline constexpr double kAlgorithmsLockPollSeconds = 0.2;

inline std::string algorithms_lock_path() {
    nb::object system_folder = bridge::import("orvex.__internal.data.config").attr("get_system_folder_path")();
    return bridge::fs_path(bridge::import("orvex.__internal.utils.system").attr("join_paths")(system_folder,
                                                                                          ".algorithms.lock"));
}

inline std::optional<FileLock> try_algorithms_lock(const std::string& path) {
    try {
        return FileLock::take(path);
    } catch (const OsError& error) {
        bridge::raise_os_error(error);
    }
}

inline std::string algorithms_busy_line() {
    return "another install or removal of an algorithm is running: waiting for it to end";
}

}  // namespace orvex::controllers
