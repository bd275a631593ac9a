// Where a pulled or translated copy of a dataset lives, and which outside names may be used to
// build such paths: nothing from the platform may lead out of the folder it is joined to.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::dataset {

// A folder component or manifest key that would leave its folder.
class PathRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Refuses a component that is absolute, holds a ".." segment or a NUL byte. `what` names the
// component in the message ("dataset name", "field folder", ...).
void check_component(std::string_view component, std::string_view what);

// Refuses a manifest key ("train/images/a.jpg") with a ".." segment or a NUL byte, and a key
// whose last segment is no file name (empty, "." or "..").
// `written`: the key as the manifest spells it, for the message (`key` is its plain form).
void check_key(std::string_view key, std::string_view written = {});

// The key in the form the kernel reads it below the copy: "." and empty segments dropped
// ("./a//b" is "a/b"), so that every check sees the file the key reaches. A key whose last
// segment is empty or "." names no file and keeps a trailing "/" ("a/." is "a/"), which
// check_key refuses. The first rewrites `size` bytes at `key` in place and returns the new size.
size_t plain_key(char* key, size_t size);
std::string plain_key(std::string_view key);

// A key as error lines show it: quoted (unless `quote` is false), a lone surrogate as its JSON
// escape and a NUL byte as \u0000, and only its first 200 characters (then "...").
std::string shown_key(std::string_view key, bool quote = true);
// A path whose part from `key_at` on is a key, for a message: that part shown as keys are.
std::string shown_path(std::string_view path, size_t key_at);
// Where the keys start in paths built by key_path(folder, ...).
inline size_t key_start(const std::string& folder) {
    return folder.size() + (folder.empty() || folder.back() == '/' ? 0 : 1);
}
// The segments of a checked key, split at "/".
std::vector<std::string> key_segments(std::string_view key);

// join_paths(folder, *segments): the file a manifest key names inside `folder`.
std::string key_path(const std::string& folder, const std::vector<std::string>& segments);
// The folder that holds it (every segment but the last).
std::string key_folder(const std::string& folder, const std::vector<std::string>& segments);
// Both at once for a checked key: the file's path, and the length of its folder's path (a
// prefix of it).
std::pair<std::string, size_t> key_path(const std::string& folder, std::string_view key);

// `path` as the kernel resolves it: the real path (links and "." and ".." steps resolved, a
// ".." after a link included) of its longest existing part, then the rest normalised as text.
std::string physical_path(const std::string& path);

// Whether `inner` is `outer` or lies below it, both as physical_path gives them.
bool same_or_inside(const std::string& inner, const std::string& outer);

}  // namespace orvex::dataset
