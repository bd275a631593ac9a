// Whole-file text reading and writing for the data files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvex::fs {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The whole content of a file, as bytes.
std::string read_file(const std::string& path);

// The same, read straight into a buffer that nothing zero-fills first (large documents).
struct FileBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};
FileBytes read_file_bytes(const std::string& path);

// Reads the whole file as UTF-8 text; every line end ("\r\n", "\r") becomes "\n".
// Throws OsError when it cannot be read and std::runtime_error when it is not UTF-8.
std::string read_text_file(const std::string& path);

// A file opened for writing: created or emptied at once, written through a buffer.
// `discard()` empties it again (a failed encoding must not leave half a document).
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Appends to the buffer, writing it out once it holds `flush_at` bytes or more.
    void append(std::string_view text);
    std::string& buffer() { return buffer_; }
    void flush_if_full();
    // Writes what is buffered and closes; errors of either are thrown.
    void close();
    void discard() noexcept;

    static constexpr size_t flush_at = 1 << 16;

private:
    void write_all(std::string_view text);
    std::string path_;
    std::string buffer_;
    int fd_ = -1;
};

// Writes `text` as the whole content of the file at `path` (one write), then closes it.
void write_text_file(const std::string& path, std::string_view text);

}  // namespace orvex::fs
