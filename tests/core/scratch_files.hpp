// A scratch folder removed with its content, and whole-file writes and reads, for the cases that
// lay out folders of their own.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/fs/files.hpp"

namespace orvex::test {

class TempFolder {
public:
    explicit TempFolder(const char* prefix = "orvex-test") {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        if (!path_.empty()) orvex::fs::remove_tree(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes `text` at `path`, making the folders above it.
inline void write(const std::string& path, const std::string& text) {
    orvex::fs::create_folders(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace orvex::test
