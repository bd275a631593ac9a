/*
 * Numbers the runs so that each begin() supersedes the one before, and lets a paused run sleep
 * until something changes.
 */
#include "core/worker/run_generations.hpp"

namespace orvex::worker {

RunGenerations::Generation RunGenerations::begin() {
    Generation generation;
    {
        std::lock_guard lock(mutex_);
        generation = ++current_;
    }
    changed_.notify_all();
    return generation;
}

bool RunGenerations::is_current(Generation generation) const {
    std::lock_guard lock(mutex_);
    return generation == current_;
}

void RunGenerations::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    changed_.notify_all();
}

bool RunGenerations::wait(Generation generation, std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex_);
    // A counter needs no reset: one wake() releases every loop already waiting here.
    std::uint64_t wakes = wakes_;
    changed_.wait_for(lock, slice, [&] { return wakes_ != wakes || current_ != generation; });
    return current_ == generation;
}

}  // namespace orvex::worker
