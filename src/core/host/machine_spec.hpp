// Disk figures of the machine record.
#pragma once

#include <cstdint>
#include <string>

namespace orvex::host {

// Bytes of the file system that holds `path`: used counts every block in use, free only
// those an unprivileged user may take.
struct DiskUsage {
    std::uint64_t total = 0, used = 0, free = 0;
};
DiskUsage disk_usage(const std::string& path);

}  // namespace orvex::host
