/*
 * Turns the outside names of dataset files into paths below a local folder and into text for
 * messages. The key checks take a key already in plain form; a checked key is then joined to its
 * folder, either from its split segments or in one pass that also gives the length of the folder's
 * part. Those steps work on the text, whereas physical_path asks the file system, and the
 * containment test compares two of its results. No state is kept between calls, and a refused name
 * leaves as PathRefused.
 */
#include "core/dataset/paths.hpp"

#include "core/common/os_error.hpp"
#include "core/common/path_text.hpp"
#include "core/host/paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvex::dataset {
namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

void check_component(std::string_view component, std::string_view what) {
    if (component.find('\0') != std::string_view::npos)
        throw PathRefused(std::string(what) + " holds a NUL byte");
    // An empty component passes; front() needs the emptiness test before it.
    if (!component.empty() && component.front() == '/')
        throw PathRefused(std::string(what) + " " + quoted(component) + " is an absolute path");
    if (has_parent_step(component))
        throw PathRefused(std::string(what) + " " + quoted(component) + " leads out of its folder");
}

void check_key(std::string_view key, std::string_view written) {
    if (written.empty()) written = key;
    // System calls read a path only up to its first NUL, so the rest of such a key would be
    // silently cut off.
    if (key.find('\0') != std::string_view::npos)
        throw PathRefused("dataset file path " + shown_key(written) + " holds a NUL byte");
    if (has_parent_step(key))
        throw PathRefused("dataset file path " + shown_key(written) + " leads out of the dataset folder");
    size_t slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    if (name.empty() || name == ".") throw PathRefused("dataset file path " + shown_key(written) + " names no file");
}

// The write position never passes the read position, so shifting segments down leaves the unread
// bytes intact. For "./a//b" the "." is skipped, "a" moves to 0, the empty segment is skipped and
// "/b" lands at 1: size 3.
size_t plain_key(char* key, size_t size) {
    size_t out = 0;
    bool named = false;  // the last segment is a name
    // Running up to start == size gives a key that ends in "/" its last, empty segment.
    for (size_t start = 0; start <= size;) {
        const char* found = static_cast<const char*>(std::memchr(key + start, '/', size - start));
        size_t end = found ? size_t(found - key) : size;
        size_t length = end - start;
        named = !(length == 0 || (length == 1 && key[start] == '.'));
        if (named) {
            if (out > 0) key[out++] = '/';
            std::memmove(key + out, key + start, length);
            out += length;
        }
        start = end + 1;
    }
    // There is room for this byte: an unnamed last segment either follows a "/" that was not
    // copied or is the whole key ".".
    if (!named && size > 0) key[out++] = '/';
    return out;
}

std::string plain_key(std::string_view key) {
    std::string text(key);
    text.resize(plain_key(text.data(), text.size()));
    return text;
}

std::string shown_key(std::string_view key, bool quote) {
    constexpr size_t kShownCharacters = 200;
    std::string out = quote ? "\"" : "";
    size_t characters = 0;
    for (size_t at = 0; at < key.size(); ++at) {
        unsigned char c = static_cast<unsigned char>(key[at]);
        // Continuation bytes are not counted, so the cut falls between characters, and "..."
        // appears only once a 201st begins.
        if ((c & 0xc0) != 0x80 && characters++ == kShownCharacters) {
            out += "...";
            break;
        }
        if (c == 0xed && at + 2 < key.size() && static_cast<unsigned char>(key[at + 1]) >= 0xa0) {
            // A surrogate's three-byte form is no UTF-8: its escape stands for it.
            uint32_t cp = 0xd000 | (uint32_t(key[at + 1]) & 0x3f) << 6 | (uint32_t(key[at + 2]) & 0x3f);
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", cp);
            out += escape;
            at += 2;
        } else if (c == 0) {
            out += "\\u0000";
        } else {
            out.push_back(char(c));
        }
    }
    if (quote) out += '"';
    return out;
}

std::vector<std::string> key_segments(std::string_view key) {
    check_key(key);
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        segments.emplace_back(key.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

std::string key_path(const std::string& folder, const std::vector<std::string>& segments) {
    std::vector<std::string> parts{folder};
    parts.insert(parts.end(), segments.begin(), segments.end());
    return host::join_paths(parts);
}

// Needs at least one segment, which key_segments guarantees.
std::string key_folder(const std::string& folder, const std::vector<std::string>& segments) {
    std::vector<std::string> parts{folder};
    parts.insert(parts.end(), segments.begin(), segments.end() - 1);
    return host::join_paths(parts);
}

std::pair<std::string, size_t> key_path(const std::string& folder, std::string_view key) {
    // join_paths(folder, *segments), segment by segment: a segment never starts with "/".
    std::string built = folder;
    size_t folder_end = built.size();
    size_t start = 0;
    for (;;) {
        size_t end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        // Taken before the separator is added: "/d" with "a/b" returns "/d/a/b" and 4, the length
        // of "/d/a".
        if (end == key.size()) folder_end = built.size();
        if (!built.empty() && built.back() != '/') built += '/';
        built.append(key.substr(start, end - start));
        if (end == key.size()) return {std::move(built), folder_end};
        start = end + 1;
    }
}

std::string physical_path(const std::string& path) {
    // Nothing is dropped as text before the kernel has read it: "link/.." is the link target's
    // parent, as every open of the path finds it.
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        // Given a null buffer, getcwd allocates one of the needed size, which free must release.
        std::unique_ptr<char, decltype(&::free)> working(::getcwd(nullptr, 0), &::free);
        if (!working) throw OsError(errno);
        absolute = std::string(working.get()) + "/" + absolute;
    }
    std::string head = absolute, tail;
    for (;;) {
        std::unique_ptr<char, decltype(&::free)> real(::realpath(head.c_str(), nullptr), &::free);
        // The part that does not exist yet is made of new folders: its ".." steps are text.
        if (real) return host::normalize_path(std::string(real.get()) + tail);
        size_t slash = head.rfind('/');
        if (slash == std::string::npos || head == "/") return host::normalize_path(absolute);
        // Moves the last step from head to tail until realpath succeeds. If only "/x" exists,
        // "/x/new/../y" ends with head "/x" and tail "/new/../y", which normalises to "/x/y".
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

std::string shown_path(std::string_view path, size_t key_at) {
    // A path can be the bare folder, one shorter than where its keys start; substr would throw
    // past the end.
    key_at = std::min(key_at, path.size());
    return std::string(path.substr(0, key_at)) + shown_key(path.substr(key_at), false);
}

bool same_or_inside(const std::string& inner, const std::string& outer) {
    std::string a = physical_path(inner), b = physical_path(outer);
    if (a == b) return true;
    if (b == "/") return true;
    // The "/" test keeps siblings apart: "/data/set2" begins with "/data/set" but is not inside
    // it. The root already ends in "/", so it is answered above.
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

}  // namespace orvex::dataset
