// Waiting for a lock file (FileLock) that another process holds: one pull of a copy, one
// install or removal of algorithms at a time. The first try is made at once, then one every
// kPollSeconds; the waiter says once that it waits. The pause between tries is the caller's: a
// sleep that lets Ctrl-C through, or an event loop's sleep, so the wait never blocks a loop.
#pragma once

#include "core/common/file_lock.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace orvex {

class LockWait {
public:
    static constexpr double kPollSeconds = 0.2;

    // `busy` is called once, when a try first finds the lock held.
    LockWait(std::string path, std::function<void()> busy) : path_(std::move(path)), busy_(std::move(busy)) {}

    // The lock, or nullopt: pause kPollSeconds and try again. A lock that cannot be taken (no
    // flock on that file system, the file unreadable) is an OsError, never taken for "held".
    std::optional<FileLock> attempt() {
        std::optional<FileLock> lock = FileLock::take(path_);
        if (!lock && !told_) {
            told_ = true;
            if (busy_) busy_();
        }
        return lock;
    }

private:
    std::string path_;
    std::function<void()> busy_;
    bool told_ = false;
};

}  // namespace orvex
