#include "core/net/download_attempt.hpp"

#include "core/fs/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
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

struct ByteRange {
    long long first = 0;
    long long last = 0;
    long long total = -1;  // "*": not given
};

// A decimal number of at most 18 digits at the start of `text`, taken off it.
std::optional<long long> take_number(std::string_view& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 18) return std::nullopt;
    long long value = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    return value;
}

// "bytes <first>-<last>/<total or *>"; none for any other form ("bytes */<length>", another
// unit, no header at all).
std::optional<ByteRange> byte_range(const std::string& content_range) {
    std::string_view text = content_range;
    if (!starts_with_nocase(text, "bytes ")) return std::nullopt;
    text = trim(text.substr(6));
    ByteRange range;
    auto first = take_number(text);
    if (!first || text.empty() || text[0] != '-') return std::nullopt;
    text.remove_prefix(1);
    auto last = take_number(text);
    if (!last || *last < *first || text.empty() || text[0] != '/') return std::nullopt;
    text.remove_prefix(1);
    range.first = *first;
    range.last = *last;
    if (text == "*") return range;
    auto total = take_number(text);
    if (!total || !text.empty()) return std::nullopt;
    range.total = *total;
    return range;
}

// The validator "If-Range" can carry: a strong ETag, else Last-Modified (a weak ETag never
// matches there).
std::string validator_of(const ReplyHead& head) {
    if (!head.etag.empty() && !starts_with_nocase(head.etag, "w/")) return head.etag;
    return head.last_modified;
}

}  // namespace

std::string resume_record_path(const std::string& destination) {
    return fs::fitting_temporary_path(destination, kResumeRecordSuffix);
}

// The record's text: "<total>\n<validator>\n" (a header value holds no line break).
std::optional<ResumeRecord> read_resume_record(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return ResumeRecord{};
    }
    char buffer[1024];
    std::string text;
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > 16 * 1024) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    ResumeRecord record;
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second == std::string::npos || second + 1 != text.size()) return ResumeRecord{};
    std::string_view total = std::string_view(text).substr(0, first);
    if (total != "-1") {
        auto value = take_number(total);
        if (!value || !total.empty()) return ResumeRecord{};
        record.total = *value;
    }
    record.validator = text.substr(first + 1, second - first - 1);
    return record;
}

void remove_resume_record(const std::string& path) { ::unlink(path.c_str()); }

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
    if (options_.stored) {
        request.headers.push_back("Range: bytes=" + std::to_string(*options_.stored) + "-");
        if (options_.stored_record && !options_.stored_record->validator.empty())
            request.headers.push_back("If-Range: " + options_.stored_record->validator);
    }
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

std::optional<std::string> DownloadAttempt::place_partial(const ReplyHead& head, long long& total) {
    long long stored = options_.stored.value_or(0);
    std::optional<ByteRange> range = byte_range(head.content_range);
    if (!range) return "partial reply without a byte range";
    if (range->first != 0 && !(options_.stored && range->first == stored))
        return "partial reply that does not start at " + std::to_string(stored);
    if (range->total < 0 || range->last + 1 != range->total)
        return "partial reply that does not reach the end of the file";
    long long length = range->last - range->first + 1;
    if (head.content_length >= 0 && head.content_length != length)
        return "partial reply whose length disagrees with its range";
    if (range->first > 0 && options_.stored_record) {
        const ResumeRecord& record = *options_.stored_record;
        if (record.total >= 0 && record.total != range->total)
            return "partial reply of a file whose length changed from " + std::to_string(record.total);
        std::string validator = validator_of(head);
        if (!record.validator.empty() && !validator.empty() && validator != record.validator)
            return "partial reply of a file that changed";
    }
    stored_ = range->first;
    range_length_ = length;
    total = range->total;
    return std::nullopt;
}

bool DownloadAttempt::keep_record(const ReplyHead& head, long long total) {
    // The old bytes go first: a record never stands beside bytes it does not describe.
    if (::truncate(options_.destination.c_str(), 0) != 0 && errno != ENOENT) {
        fail_file("cannot write the destination: ", errno);
        return false;
    }
    std::string text = std::to_string(total) + "\n" + validator_of(head) + "\n";
    int fd = ::open(options_.record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool written = fd >= 0;
    int code = errno;
    if (written) {
        ssize_t done = 0;
        do done = ::write(fd, text.data(), text.size());
        while (done < 0 && errno == EINTR);
        written = done == static_cast<ssize_t>(text.size());
        code = done < 0 ? errno : ENOSPC;
        if (::close(fd) != 0 && written) {
            written = false;
            code = errno;
        }
    }
    if (!written) {
        fail_file("cannot keep the download's record: ", code);
        return false;
    }
    return true;
}

bool DownloadAttempt::on_head(const ReplyHead& head) {
    bool resuming = options_.stored.has_value();
    long long total = 0;
    if (resuming && head.status == 416 && range_length(head.content_range) == *options_.stored) {
        // The stored file is already whole: nothing to append, the reply's body is not file data.
        skip_body_ = true;
        stored_ = *options_.stored;
        total = stored_;
    } else if (head.status < 200 || head.status >= 300) {
        // An error page is not the file.
        fail("HTTP status " + std::to_string(head.status));
        return false;
    } else if (head.status == 206) {
        if (std::optional<std::string> misfit = place_partial(head, total)) {
            misfit_ = true;
            fail(std::move(*misfit));
            return false;
        }
    } else {
        // A server that ignores "Range", or a file changed since the stored bytes ("If-Range"),
        // sends the whole file (200): written from empty.
        stored_ = 0;
        total = std::max(head.content_length, 0LL);
    }
    if (!skip_body_ && stored_ == 0 && !options_.record_path.empty() &&
        !keep_record(head, head.status == 206 || head.content_length >= 0 ? total : -1))
        return false;
    bytes_downloaded_ = stored_;
    last_record_bytes_ = 0;
    required_size_ = options_.known_file_size ? *options_.known_file_size : static_cast<double>(total);
    last_record_time_ = Clock::now();
    try {
        if (options_.with_bar) {
            bar_ = std::make_unique<console::ProgressBar>(
                required_size_, console::ProgressStyle{true, options_.ascii}, options_.write, options_.columns);
            if (stored_) bar_->start_at(static_cast<double>(stored_));
        }
    }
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
    if (range_length_ >= 0 && bytes_downloaded_ - stored_ + static_cast<long long>(piece.size()) > range_length_) {
        fail("partial reply longer than its range");
        return Take::abort;
    }
    try {
        if (bar_) bar_->update(static_cast<double>(piece.size()));
    }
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
    if (error.empty() && range_length_ >= 0 && bytes_downloaded_ - stored_ != range_length_)
        fail("partial reply shorter than its range");
    if (file_) {
        // Done once the writer has closed the file.
        try {
            options_.writer->close(file_, [this, error] {
                if (int code = file_->error()) fail_file("cannot write the destination: ", code);
                finish(error);
            });
        }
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
    catch (...) {
        if (!failure_) failure_ = std::current_exception();
    }
}

}  // namespace orvex::net
