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

// What a download keeps beside the bytes it writes, while its file is incomplete: the
// validator of those bytes (a strong ETag, else Last-Modified; empty when the server gave
// none) and the file's whole length (-1: not given). A later resume sends the validator as
// "If-Range", so that a file changed on the server is sent whole, never joined to old bytes.
struct ResumeRecord {
    std::string validator;
    long long total = -1;
};
inline constexpr std::string_view kResumeRecordSuffix = ".orvex-resume";
// The record of `destination`: a hidden file beside it whose name fits wherever its own does.
std::string resume_record_path(const std::string& destination);
// What the record at `path` says. Absent: none was kept (ENOENT); a record that cannot be read
// back whole is an empty validator, which vouches for nothing.
std::optional<ResumeRecord> read_resume_record(const std::string& path);
void remove_resume_record(const std::string& path);

struct ProgressRecord {
    double total_size = 0;  // the required size: announced, or the caller's known size
    long long downloaded = 0;
    long long bytes_per_second = 0;
};

struct AttemptOptions {
    std::string url;
    std::string destination;
    std::optional<long long> stored;           // resume: bytes already in the destination
    // Resume: the record kept with the stored bytes (they were written by a download that kept
    // one), sent as "If-Range" and checked against the partial reply.
    std::optional<ResumeRecord> stored_record;
    // Where this attempt keeps the record of the bytes it writes from empty (empty: nowhere).
    std::string record_path;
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

    // The GET to send: the URL, "Range: bytes=<stored>-" (and "If-Range" with the stored
    // record's validator) when resuming, the time-outs. A partial reply (206) is taken only when
    // its "Content-Range" runs to the end of the file from the stored size (appended) or from 0
    // (written from empty), agrees with its "Content-Length", and is of the same file as the
    // stored record (length and validator); its body must fill the range exactly.
    TransferRequest request() const;

    bool done() const { return done_; }
    // After done(): whether the whole reply was written; else why not.
    bool complete() const { return done_ && error_.empty(); }
    const std::string& error() const { return error_; }
    // After a failure: the errno of the destination's failed open, write or close (0: none).
    int file_error() const { return file_error_; }
    // After a failure: waiting cannot clear it (see lasting_file_error, and the engine's own).
    bool lasting() const { return lasting_ || lasting_file_error(file_error_); }
    // After a failure: the reply was a partial one that does not fit the stored bytes; the
    // file is to be fetched again from its start.
    bool misfit() const { return misfit_; }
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
    // Where a partial reply goes (sets stored_ and range_length_); else why it fits nowhere.
    std::optional<std::string> place_partial(const ReplyHead& head, long long& total);
    // Before the first byte written from empty: the old bytes go, then the new record is kept.
    bool keep_record(const ReplyHead& head, long long total);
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
    bool misfit_ = false;
    long long range_length_ = -1;  // a partial reply's body length, from its range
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
