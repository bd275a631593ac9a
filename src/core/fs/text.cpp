/*
 * Reads whole files into memory and writes files through a buffer. Both readers share one loop
 * that fills whatever storage its callback provides, and the text reader adds a UTF-8 check and
 * line-end conversion on top of the byte reader. On the writing side, appended text gathers in the
 * buffer until it reaches a threshold or the file is closed. A writer must call close() to keep
 * its text, because the destructor closes the descriptor without writing the buffer.
 */
#include "core/fs/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/fs/files.hpp"

namespace orvex::fs {

bool valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            // memcpy allows a load from any alignment. The mask tests the top bit of all eight
            // bytes at once; when one is set, the code below takes over byte by byte.
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        // Only the second byte has a range that depends on the first. E0 needs A0 or more and F0
        // needs 90 or more, or the form would be overlong; F4 8F is the start of the last code
        // points, up to U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

namespace {

// Reads the file at `path` to its end straight into the buffer that `room(n)` makes at least n
// bytes long (keeping what it held); returns the number of bytes read. The file's size is only
// a first guess: a file that grows or shrinks meanwhile is read as it is.
template <class Room>
size_t read_whole(const std::string& path, Room&& room) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw_error(EISDIR, path);
    }
    // The extra byte lets the end be seen without growing: a 100-byte file gets 101, the first
    // read normally takes 100 and the next returns 0. A reported size of 0 starts at 64 KiB, since
    // some special files report none.
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t(1) << 16;
    char* data = room(capacity);
    size_t used = 0;
    for (;;) {
        if (used == capacity) data = room(capacity *= 2);
        ssize_t n = ::read(fd, data + used, capacity - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the code is saved first.
            int code = errno;
            ::close(fd);
            throw_error(code, path);
        }
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    return used;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::string data;
    // The inner resize makes room during the read; the outer one then cuts the string to the bytes
    // really read.
    data.resize(read_whole(path, [&](size_t size) {
        data.resize(size);
        return data.data();
    }));
    return data;
}

FileBytes read_file_bytes(const std::string& path) {
    FileBytes file;
    size_t capacity = 0;
    file.size = read_whole(path, [&](size_t size) {
        // Plain new[] leaves the chars uninitialised, where make_unique would zero them.
        // `capacity` still holds the old size during the copy.
        std::unique_ptr<char[]> grown(new char[size]);
        if (file.data) std::memcpy(grown.get(), file.data.get(), capacity);
        file.data = std::move(grown);
        capacity = size;
        return file.data.get();
    });
    return file;
}

std::string read_text_file(const std::string& path) {
    std::string data = read_file(path);
    if (!valid_utf8(data)) throw std::runtime_error("not UTF-8 text: " + path);
    if (data.find('\r') != std::string::npos) {
        size_t out = 0;
        // Converts in place: `out` never passes `i`, as "\r\n" shrinks to one byte. "a\r\nb\rc"
        // becomes "a\nb\nc".
        for (size_t i = 0; i < data.size(); ++i) {
            char c = data[i];
            if (c == '\r') {
                c = '\n';
                if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
            }
            data[out++] = c;
        }
        data.resize(out);
    }
    return data;
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno(path);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::write_all(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path_);
        }
        // write may take only part of the text, so the loop goes on with the rest.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void OutputFile::append(std::string_view text) {
    buffer_.append(text);
    flush_if_full();
}

void OutputFile::flush_if_full() {
    if (buffer_.size() >= flush_at) {
        write_all(buffer_);
        buffer_.clear();
    }
}

void OutputFile::close() {
    write_all(buffer_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again, even when
    // this throws.
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(path_);
}

void OutputFile::discard() noexcept {
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (fd_ >= 0) {
        if (::ftruncate(fd_, 0) != 0) {
            // Nothing more can be done: the caller reports the failure that led here.
        }
        ::close(fd_);
        fd_ = -1;
    }
}

void write_text_file(const std::string& path, std::string_view text) {
    OutputFile file(path);
    file.append(text);
    file.close();
}

}  // namespace orvex::fs
