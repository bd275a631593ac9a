// Makes what was written durable before a name relies on it: a file's data, or a folder's
// entries (a new name, a removed one).
#pragma once

#include "core/common/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvex {

inline void sync_path(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError(errno, path);
    int result = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (result != 0) throw OsError(code, path);
}

}  // namespace orvex
