// Failures that waiting cannot clear: a step that meets one ends at once, with one line naming
// it, instead of being tried again.
#pragma once

#include <cerrno>

namespace orvex {

// File failures that no later try clears by itself: a full disk, inodes or quota, a name too
// long, a folder gone or no folder, no permission, a read-only file system.
inline bool lasting_file_error(int code) {
    switch (code) {
        case ENOSPC: case EDQUOT: case EFBIG: case ENAMETOOLONG: case ENOENT: case ENOTDIR:
        case EISDIR: case EROFS: case EACCES: case EPERM: case ELOOP:
            return true;
        default:
            return false;
    }
}

}  // namespace orvex
