// An operating-system failure with the path(s) it concerns, shared by every core area, so the
// module layer raises the matching OSError subclass (FileNotFoundError, PermissionError, ...)
// with its file names.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace orvex {

class OsError : public std::system_error {
public:
    explicit OsError(int err, std::string path = {}, std::string path2 = {})
        : std::system_error(err, std::generic_category(), path2.empty() ? path : path + " -> " + path2),
          path_(std::move(path)), path2_(std::move(path2)) {}
    int err() const noexcept { return code().value(); }
    const std::string& path() const noexcept { return path_; }
    const std::string& path2() const noexcept { return path2_; }

private:
    std::string path_;
    std::string path2_;
};

// Throws OsError(errno, path) when `result` is -1.
inline void check_os(int result, const std::string& path = {}, const std::string& path2 = {}) {
    if (result == -1) throw OsError(errno, path, path2);
}

}  // namespace orvex
