// Work on many independent items by a few threads at once, for work that mostly waits for the
// disk (a removal waits for its blocks to be freed, and on some mounts discarded).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvex {

// Calls work(i) for each i below `count`, on up to `threads` threads (the caller's among them).
// After the first exception no item starts; it is rethrown once the items running have ended.
template <class Work>
void for_each_parallel(size_t count, unsigned threads, Work&& work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto run = [&] {
        for (size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    threads = static_cast<unsigned>(std::clamp<size_t>(count, 1, std::max(threads, 1u)));
    std::vector<std::thread> workers;
    try {
        for (unsigned k = 1; k < threads; ++k) workers.emplace_back(run);
    } catch (const std::system_error&) {
        // No more threads: those running share the rest.
    }
    run();
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orvex
