// One attempt of a file download: the "Range" start of a resumed file, the file written and
// flushed piece by piece, the byte bar, and progress records at most once per interval.
#pragma once

#include "core/common/lasting.hpp"
#include "core/console/progress.hpp"
#include "core/net/download_engine.hpp"
#include "core/net/file_writer.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvex::net {

using orvex::lasting_file_error;

struct ProgressRecord {
    double total_size = 0;  // the required size: announced, or the caller's known size
    long long downloaded = 0;
    long long bytes_per_second = 0;
};

struct AttemptOptions {
    std::string url;
    std::string destination;
    std::optional<long long> stored;           // resume: bytes already in the destination
    std::optional<double> known_file_size;     // replaces the announced size
    bool records = false;                      // somebody wants progress records
    double record_interval = 1.0;              // seconds; also the divisor of the rate
    long timeout_seconds = kTimeoutSeconds;
    bool with_bar = false;
    bool ascii = false;
    console::ProgressBar::Writer write;  // where the bar draws
    int columns = 0;
    // Writes the file on its thread (it must outlive the attempt); none: written here.
    FileWriter* writer = nullptr;
    // An empty file the owner opened for writing and keeps open (a new download, not resumed):
    // written in place of `destination`, and left open at the end.
    int destination_fd = -1;
};

class DownloadAttempt final : public TransferListener {
public:
    using Clock = std::chrono::steady_clock;

    // `wake` is called whenever the owner has something to look at: a record, or the end.
    DownloadAttempt(AttemptOptions options, std::function<void()> wake);
    ~DownloadAttempt() override;

    // The GET to send: the URL, "Range: bytes=<stored>-" when resuming, the time-outs.
    // A partial reply (206) is taken only where its "Content-Range" starts: at the stored
    // size it is appended, at 0 it is written from empty; anywhere else the attempt fails.
    TransferRequest request() const;

    bool done() const { return done_; }
    // After done(): whether the whole reply was written; else why not.
    bool complete() const { return done_ && error_.empty(); }
    const std::string& error() const { return error_; }
    // After a failure: the errno of the destination's failed open, write or close (0: none).
    int file_error() const { return file_error_; }
    // After a failure: waiting cannot clear it (see lasting_file_error, and the engine's own).
    bool lasting() const { return lasting_ || lasting_file_error(file_error_); }
    // An exception raised by the bar's writer or the wake callback, kept for the owner.
    std::exception_ptr failure() const { return failure_; }
    double required_size() const { return required_size_; }
    // The bytes the destination holds: those stored before and those written since.
    long long file_bytes() const { return bytes_downloaded_; }

    // A record waiting to be sent; the transfer is held until record_sent().
    const std::optional<ProgressRecord>& pending_record() const { return record_; }
    void record_sent() { record_.reset(); }

    bool on_head(const ReplyHead& head) override;
    Take on_piece(std::string_view piece) override;
    void on_done(const std::string& error, bool lasting) override;

private:
    void fail(std::string reason);
    void fail_file(const char* step, int code);
    void finish(const std::string& error);
    bool write_piece(std::string_view piece);  // false: failed
    int out() const { return options_.destination_fd >= 0 ? options_.destination_fd : fd_; }
    void notify();

    AttemptOptions options_;
    std::function<void()> wake_;
    int fd_ = -1;
    FileWriter::Handle file_;  // the destination, when the writer writes it
    bool skip_body_ = false;
    long long stored_ = 0;
    long long bytes_downloaded_ = 0;
    long long last_record_bytes_ = 0;
    double required_size_ = 0;
    Clock::time_point last_record_time_;
    std::unique_ptr<console::ProgressBar> bar_;
    std::optional<ProgressRecord> record_;
    bool done_ = false;
    std::string error_;
    int file_error_ = 0;
    bool lasting_ = false;
    std::exception_ptr failure_;
};

}  // namespace orvex::net
