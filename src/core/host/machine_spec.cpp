/*
 * Turns the block counts of statvfs into bytes, multiplying each by f_frsize, the unit in which
 * those counts are given.
 */
#include "core/host/machine_spec.hpp"

#include "core/common/os_error.hpp"

#include <sys/statvfs.h>

namespace orvex::host {

DiskUsage disk_usage(const std::string& path) {
    struct statvfs info {};
    check_os(::statvfs(path.c_str(), &info), path);
    std::uint64_t unit = info.f_frsize;
    return {info.f_blocks * unit, (info.f_blocks - info.f_bfree) * unit, info.f_bavail * unit};
}

}  // namespace orvex::host
