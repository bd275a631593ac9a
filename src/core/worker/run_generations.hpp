#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvex::worker {

// Ownership of the one incremental video detection of a process. Every start takes a new
// generation; a loop goes on only while its generation is the current one, so a loop that a
// newer start superseded stops before it could read the newer capture, and its closing reset
// of the shared state cannot undo the newer start (both happen under the same lock).
class RunGenerations {
public:
    using Generation = std::uint64_t;

    // Makes a new generation the current one and wakes paused loops, so they see it.
    Generation begin();
    bool is_current(Generation generation) const;

    // Runs `update` under the lock when `generation` is still the current one.
    template <class F>
    bool if_current(Generation generation, F&& update) {
        std::lock_guard lock(mutex_);
        if (generation != current_) return false;
        update();
        return true;
    }

    // Wakes paused loops (a resumption arrived).
    void wake();
    // Waits until woken, superseded, or `slice` has passed; returns whether `generation` is
    // still the current one.
    bool wait(Generation generation, std::chrono::milliseconds slice);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Generation current_ = 0;
    std::uint64_t wakes_ = 0;
};

}  // namespace orvex::worker
