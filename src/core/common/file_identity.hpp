// Whether two paths reach one file, however each is spelled (links followed, hard links too).
#pragma once

#include <sys/stat.h>

#include <string>

namespace orvex {

// True when both paths exist and name the same file: the same device and inode.
inline bool same_file(const std::string& a, const std::string& b) {
    struct stat first {}, second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace orvex
