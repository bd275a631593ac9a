// The files of many downloads written on a thread of their own, so that the thread driving the
// transfers spends its time on the network while the file system creates, fills and closes
// files (for many small files, most of a download's cost). Each file's steps run in order as
// they were asked for; the end of a file is reported back on the driving thread, which watches
// `ready_fd()` and calls `take_closed()` when it is readable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvex::net {

class FileWriter {
public:
    // One destination. `error` is the errno of its first failed step (0: none so far); once it
    // failed, its later writes are skipped. `closed` is called on the driving thread.
    class File {
    public:
        File() = default;
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        ~File();  // a file whose close was never asked for is closed when last held
        int error() const { return error_.load(std::memory_order_acquire); }

    private:
        friend class FileWriter;
        std::string path_;
        int flags_ = 0;
        int fd_ = -1;
        std::atomic<int> error_{0};
        bool ended_requested_ = false;  // its close is asked for (driving thread)
        bool ended_ = false;            // closed by the thread (guarded by the writer's mutex)
        std::function<void()> closed_;
    };
    using Handle = std::shared_ptr<File>;

    FileWriter();
    // Finishes every step asked for (files are closed), then stops its thread; the copy a
    // forked child holds leaves it alone.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // open(2) of `path` with `flags` (O_CREAT and O_CLOEXEC added, mode 0666), asked for now.
    Handle open(std::string path, int flags);
    // Appends a copy of `data`. Waits while too much is queued: a disk slower than the network
    // holds the transfers back as blocking writes would.
    void write(const Handle& file, std::string_view data);
    // Closes the file; `closed` then runs on the driving thread (from take_closed()).
    void close(const Handle& file, std::function<void()> closed);
    // For an owner that goes away before its file's end: closes the file with nobody told and
    // waits until it is closed, so that nothing of it is written afterwards.
    void close_now(const Handle& file);

    // Readable when ended files are waiting to be reported.
    int ready_fd() const { return ready_fd_; }
    // Runs the reports of the files ended since the last call (on the driving thread).
    void take_closed();

private:
    enum class Step { open, write, close };
    struct Task {
        Step step;
        Handle file;
        std::string data;
    };
    void push(Task task);
    void run();
    void perform(Task& task);

    std::mutex mutex_;
    std::condition_variable work_;   // tasks queued, or stopping
    std::condition_variable room_;   // queued bytes fell below the bound, or a file ended
    std::deque<Task> tasks_;
    size_t queued_bytes_ = 0;
    bool stopping_ = false;
    std::vector<Handle> ended_;  // closed files not yet reported
    int ready_fd_ = -1;          // a pipe's read end, and its write end
    int signal_fd_ = -1;
    int owner_ = 0;  // the process that started the thread
    std::thread thread_;
};

}  // namespace orvex::net
