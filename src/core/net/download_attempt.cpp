#include "core/net/download_attempt.hpp"

#include "core/common/forced_unwind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvex::net {
namespace {

// The complete length in "bytes */<length>" or "bytes a-b/<length>"; -1 when not given.
long long range_length(const std::string& content_range) {
    size_t slash = content_range.rfind('/');
    if (slash == std::string::npos) return -1;
    const char* start = content_range.c_str() + slash + 1;
    char* end = nullptr;
    long long value = std::strtoll(start, &end, 10);
    return end != start && *end == '\0' ? value : -1;
}

// The first byte of "bytes <first>-<last>/<length>"; none for any other form ("bytes */<length>",
// another unit, no header at all).
std::optional<long long> range_start(const std::string& content_range) {
    std::string_view text = content_range;
    if (!starts_with_nocase(text, "bytes ")) return std::nullopt;
    text = trim(text.substr(6));
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 18 || digits >= text.size() || text[digits] != '-') return std::nullopt;
    return std::stoll(std::string(text.substr(0, digits)));
}

}  // namespace

DownloadAttempt::DownloadAttempt(AttemptOptions options, std::function<void()> wake)
    : options_(std::move(options)), wake_(std::move(wake)) {}

DownloadAttempt::~DownloadAttempt() {
    if (fd_ >= 0) ::close(fd_);
    // Ended before its file (cancelled): what was taken is in the file when this returns.
    if (file_) {
        try {
            options_.writer->close_now(file_);
        } catch (...) {
            // No memory to ask for it: the file is closed when the writer lets it go.
        }
    }
}

TransferRequest DownloadAttempt::request() const {
    TransferRequest request;
    request.url = options_.url;
    if (options_.stored) request.headers.push_back("Range: bytes=" + std::to_string(*options_.stored) + "-");
    request.connect_timeout_seconds = options_.timeout_seconds;
    request.stall_timeout_seconds = options_.timeout_seconds;
    return request;
}

void DownloadAttempt::fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
}

void DownloadAttempt::fail_file(const char* step, int code) {
    if (!error_.empty()) return;
    error_ = std::string(step) + std::strerror(code);
    file_error_ = code;
}

bool DownloadAttempt::on_head(const ReplyHead& head) {
    bool resuming = options_.stored.has_value();
    if (resuming && head.status == 416 && range_length(head.content_range) == *options_.stored) {
        // The stored file is already whole: nothing to append, the reply's body is not file data.
        skip_body_ = true;
        stored_ = *options_.stored;
    } else if (head.status < 200 || head.status >= 300) {
        // An error page is not the file.
        fail("HTTP status " + std::to_string(head.status));
        return false;
    } else if (head.status == 206) {
        // Only a part that continues the stored bytes, or one that starts the file anew, fits.
        std::optional<long long> start = range_start(head.content_range);
        if (start && resuming && *start == *options_.stored) {
            stored_ = *start;
        } else if (start && *start == 0) {
            stored_ = 0;
        } else {
            fail("partial reply that does not start at " + std::to_string(options_.stored.value_or(0)));
            return false;
        }
    } else {
        // A server that ignores "Range" sends the whole file (200): write it from empty.
        stored_ = 0;
    }
    bytes_downloaded_ = stored_;
    last_record_bytes_ = 0;
    long long total = (skip_body_ ? 0 : std::max(head.content_length, 0LL)) + stored_;
    required_size_ = options_.known_file_size ? *options_.known_file_size : static_cast<double>(total);
    last_record_time_ = Clock::now();
    try {
        if (options_.with_bar) {
            bar_ = std::make_unique<console::ProgressBar>(
                required_size_, console::ProgressStyle{true, options_.ascii}, options_.write, options_.columns);
            if (stored_) bar_->start_at(static_cast<double>(stored_));
        }
    }
    ORVEX_PASS_FORCED_UNWIND
    catch (...) {
        failure_ = std::current_exception();
        return false;
    }
    if (skip_body_) return true;
    int mode = stored_ ? O_APPEND : O_TRUNC;
    if (options_.writer) {
        // Opened on the writer's thread: a destination that cannot be opened ends the
        // transfer at its next piece, and the attempt when the file is closed.
        file_ = options_.writer->open(options_.destination, O_WRONLY | mode);
        return true;
    }
    if (options_.destination_fd >= 0) return true;
    fd_ = ::open(options_.destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666);
    if (fd_ < 0) {
        fail_file("cannot open the destination: ", errno);
        return false;
    }
    return true;
}

TransferListener::Take DownloadAttempt::on_piece(std::string_view piece) {
    if (record_) return Take::pause;  // the owner is still sending the last record
    if (skip_body_ || piece.empty()) return Take::taken;
    try {
        if (bar_) bar_->update(static_cast<double>(piece.size()));
    }
    ORVEX_PASS_FORCED_UNWIND
    catch (...) {
        failure_ = std::current_exception();
        return Take::abort;
    }
    if (file_) {
        if (int code = file_->error()) {
            fail_file("cannot write the destination: ", code);
            return Take::abort;
        }
        options_.writer->write(file_, piece);
    } else if (!write_piece(piece)) {
        return Take::abort;
    }
    bytes_downloaded_ += static_cast<long long>(piece.size());
    if (options_.records) {
        Clock::time_point now = Clock::now();
        double elapsed = std::chrono::duration<double>(now - last_record_time_).count();
        if (elapsed >= options_.record_interval) {
            last_record_time_ = now;
            // Bytes since the last record over the fixed interval, not over the time elapsed.
            auto rate = static_cast<long long>(static_cast<double>(bytes_downloaded_ - last_record_bytes_) /
                                               options_.record_interval);
            last_record_bytes_ = bytes_downloaded_;
            record_ = ProgressRecord{required_size_, bytes_downloaded_, rate};
            notify();
        }
    }
    return Take::taken;
}

void DownloadAttempt::on_done(const std::string& error, bool lasting) {
    if (lasting && error_.empty()) lasting_ = true;
    if (file_) {
        // Done once the writer has closed the file.
        try {
            options_.writer->close(file_, [this, error] {
                if (int code = file_->error()) fail_file("cannot write the destination: ", code);
                finish(error);
            });
        }
        ORVEX_PASS_FORCED_UNWIND
        catch (...) {
            failure_ = std::current_exception();
            finish(error);
        }
        return;
    }
    if (fd_ >= 0) {
        if (::close(fd_) != 0) fail_file("cannot write the destination: ", errno);
        fd_ = -1;
    }
    finish(error);
}

void DownloadAttempt::finish(const std::string& error) {
    if (!error.empty()) fail(error);
    // A failed attempt leaves its bar as it was; a finished one draws its end.
    if (error_.empty() && !failure_ && bar_) {
        try {
            bar_->close();
        }
        ORVEX_PASS_FORCED_UNWIND
        catch (...) {
            failure_ = std::current_exception();
        }
    }
    if (failure_) fail("the progress display failed");
    done_ = true;
    notify();
}

bool DownloadAttempt::write_piece(std::string_view piece) {
    // Unbuffered writes: each piece is in the file as soon as it is taken.
    const char* data = piece.data();
    size_t left = piece.size();
    while (left > 0) {
        ssize_t written = ::write(out(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail_file("cannot write the destination: ", errno);
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

void DownloadAttempt::notify() {
    try {
        if (wake_) wake_();
    }
    ORVEX_PASS_FORCED_UNWIND
    catch (...) {
        if (!failure_) failure_ = std::current_exception();
    }
}

}  // namespace orvex::net
