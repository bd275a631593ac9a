#include "core/fs/write_back.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvex::fs {

namespace {

// Starts writing the file's data to the disk, without waiting for it.
void start_write_back(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace

WriteBack::WriteBack(size_t most_held) : most_held_(most_held), thread_([this] { run(); }) {}

WriteBack::~WriteBack() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
    for (int fd : waiting_) ::close(fd);
}

void WriteBack::hand(int fd) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && waiting_.size() < most_held_) {
            try {
                waiting_.push_back(fd);
                fd = -1;
            } catch (...) {
                // No memory for one more: this file is the barrier's alone.
            }
        }
    }
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    work_.notify_one();
}

void WriteBack::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        int fd = waiting_.front();
        waiting_.pop_front();
        lock.unlock();
        start_write_back(fd);
        ::close(fd);
        lock.lock();
    }
}

}  // namespace orvex::fs
