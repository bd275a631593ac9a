/*
 * Moves file writes off the caller's thread. open(), write() and close() only queue tasks, and one
 * thread performs them in order, so the steps of a file never overtake each other. Errors stay in
 * the File, where the caller can look at them later. A finished close puts the file on a list and
 * a byte in a pipe; the owner watches the pipe and calls take_closed(), which runs the callbacks
 * on the owner's thread.
 */
#include "core/net/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvex::net {
namespace {

// Bytes waiting to be written beyond which write() waits for the thread.
constexpr size_t kMostQueuedBytes = 16u << 20;

}  // namespace

// Closes a file whose close step never ran; after that step fd_ is -1.
FileWriter::File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

FileWriter::FileWriter() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    // Both ends are non-blocking: the drain in take_closed() must end when the pipe is empty, and
    // the thread must not hang on a full one.
    ready_fd_ = ends[0];
    signal_fd_ = ends[1];
    owner_ = ::getpid();
    thread_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() {
    if (::getpid() != owner_) {
        // A forked copy: its thread stayed in the parent, whose files these are.
        thread_.detach();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    // The thread first performs all queued tasks and may still signal through the pipe, so its
    // ends are closed only after the join.
    thread_.join();
    ::close(ready_fd_);
    ::close(signal_fd_);
}

// Returns before the file is opened; a failure shows later in the handle's error().
FileWriter::Handle FileWriter::open(std::string path, int flags) {
    auto file = std::make_shared<File>();
    file->path_ = std::move(path);
    file->flags_ = flags | O_CREAT | O_CLOEXEC;
    push(Task{Step::open, file, {}});
    return file;
}

// The bytes are copied, so the caller may reuse its buffer at once. After a failure further pieces
// are dropped without a word: check error().
void FileWriter::write(const Handle& file, std::string_view data) {
    if (data.empty() || file->error()) return;
    push(Task{Step::write, file, std::string(data)});
}

void FileWriter::close(const Handle& file, std::function<void()> closed) {
    file->closed_ = std::move(closed);
    file->ended_requested_ = true;
    push(Task{Step::close, file, {}});
}

// Waits until the file is closed and cancels its callback. If close() was already called, its
// queued task is awaited instead of adding a second one.
void FileWriter::close_now(const Handle& file) {
    file->closed_ = nullptr;
    if (!file->ended_requested_) push(Task{Step::close, file, {}});
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return file->ended_; });
}

void FileWriter::push(Task task) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The limit is tested before the new piece is added, so the queue can pass 16 MiB by one
    // piece. A piece larger than the limit thus still gets in rather than waiting forever.
    room_.wait(lock, [&] { return queued_bytes_ < kMostQueuedBytes; });
    queued_bytes_ += task.data.size();
    tasks_.push_back(std::move(task));
    lock.unlock();
    work_.notify_one();
}

// The pipe is drained before the list is taken. A file that ends in between leaves a new byte, at
// worst a needless wake-up; the other order could swallow the signal of a file not yet taken.
void FileWriter::take_closed() {
    char drained[256];
    for (;;) {
        ssize_t got = ::read(ready_fd_, drained, sizeof drained);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        break;  // empty (EAGAIN)
    }
    std::vector<Handle> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(ended_);
    }
    for (Handle& file : ended) {
        // A report may end its owner, and with it other files' owners: each is taken first.
        std::function<void()> closed = std::move(file->closed_);
        file->closed_ = nullptr;
        if (closed) closed();
    }
}

void FileWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and everything done
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        // The disk work runs unlocked, so callers can go on queueing meanwhile.
        lock.unlock();
        perform(task);
        lock.lock();
        // Subtracted only after the write, so the piece in progress still counts towards the
        // limit.
        queued_bytes_ -= task.data.size();
        // The mutex stays held until the loop comes round, so a close_now() woken here already
        // sees ended_ as set below.
        room_.notify_all();
        if (task.step == Step::close) {
            task.file->ended_ = true;
            ended_.push_back(std::move(task.file));
            // A full pipe is signal enough.
            char one = 1;
            while (::write(signal_fd_, &one, 1) < 0 && errno == EINTR) {
            }
        }
    }
}

void FileWriter::perform(Task& task) {
    File& file = *task.file;
    auto failed = [&](int code) {
        int none = 0;
        // Only the first error is kept: a full disk is not hidden by a later failure of close().
        file.error_.compare_exchange_strong(none, code, std::memory_order_acq_rel);
    };
    switch (task.step) {
        case Step::open:
            file.fd_ = ::open(file.path_.c_str(), file.flags_, 0666);
            if (file.fd_ < 0) failed(errno);
            break;
        case Step::write: {
            // After a failed piece the later ones are skipped, since they would land at the wrong
            // offset.
            if (file.fd_ < 0 || file.error()) break;
            const char* data = task.data.data();
            size_t left = task.data.size();
            while (left > 0) {
                ssize_t written = ::write(file.fd_, data, left);
                if (written < 0) {
                    if (errno == EINTR) continue;
                    failed(errno);
                    break;
                }
                // write() may take fewer bytes than asked, so the loop goes on with the rest.
                data += written;
                left -= static_cast<size_t>(written);
            }
            break;
        }
        case Step::close:
            if (file.fd_ >= 0 && ::close(file.fd_) != 0) failed(errno);
            // Cleared even when close() fails, so that ~File does not close the same number again,
            // which may by then belong to another file.
            file.fd_ = -1;
            break;
    }
}

}  // namespace orvex::net
