// An exclusive lock on a file (flock), held while the object lives: one pull of a copy, one
// install or removal of algorithms at a time. The lock file stays: removing it would let a
// waiter lock a file that no longer has the name the next one opens.
#pragma once

#include "core/common/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace orvex {

class FileLock {
public:
    // nullopt while another holder has it.
    static std::optional<FileLock> take(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throw OsError(errno, path);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            if (code == EWOULDBLOCK) return std::nullopt;
            throw OsError(code, path);
        }
        return FileLock(fd);
    }
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
    }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace orvex
