// Tests on paths as text, before any file-system call.
#pragma once

#include <string_view>

namespace orvex {

// True when a "/"-separated path holds a ".." segment (a step up out of the folder it is joined to).
inline bool has_parent_step(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace orvex
