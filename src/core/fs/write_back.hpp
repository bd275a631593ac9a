// The write-back of complete files, started on a thread of its own. A pull writes far faster
// than the disk takes it in; left to the kernel, nearly all of it would wait in memory for the
// barrier that makes it durable, and that barrier would then write the whole pull at once. The
// thread that finished a file hands its descriptor over and goes on (starting a write-back can
// wait for the disk's queue); this thread starts the file's write-back and closes it.
//
// Only a head start: nothing here makes a file durable, and a failure is the barrier's to find.
// When `most_held` descriptors are waiting, one handed over is closed at once and its data left
// to the barrier: the descriptors held stay few, and nobody ever waits for this thread. One
// thread: more (each starting more at once) slowed the pulls that hand them their files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace orvex::fs {

class WriteBack {
public:
    explicit WriteBack(size_t most_held = 64);
    // Stops the thread; descriptors still waiting are closed, their write-back not started.
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // Takes `fd` (a file complete and no longer written): it is closed here or on the thread.
    void hand(int fd) noexcept;

private:
    void run();

    size_t most_held_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<int> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvex::fs
