// Path texts, file names in URLs, links, file removal and ownership on a POSIX host.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::host {

// Joins components with '/'; an absolute component starts afresh. Nothing is normalised.
std::string join_paths(const std::vector<std::string>& parts);

// Removes doubled separators, "." and each ".." with its predecessor, by text alone.
std::string normalize_path(std::string_view path);

// `path` after the current working folder when it is relative, then normalised.
std::string absolute_path(std::string_view path);

// The home folder: `home_variable` (HOME) when set, else the user database; "~" when unknown.
std::string home_path(const std::optional<std::string>& home_variable);

// The last segment of the URL's path (without the segment's ";parameters").
// Throws std::invalid_argument for an unbalanced IPv6 bracket in the network location.
std::string filename_from_url(std::string_view url);

std::optional<uid_t> user_id(const std::string& name);
std::optional<gid_t> group_id(const std::string& name);

// Changes owner and group of one path; `follow` false changes a link itself, not its target.
void change_owner(const std::string& path, uid_t uid, gid_t gid, bool follow = true);

// Calls `change(path, follow)` for a folder tree, top down: each visited folder itself, then
// its sub-folder entries, then its file entries, then each sub-folder in turn. Links to
// folders are listed as entries but not entered, and only `top` itself is followed when it is
// a link. A folder that cannot be listed (`top` missing included) is passed over.
void walk_for_ownership(const std::string& top,
                        const std::function<void(const std::string& path, bool follow)>& change);

// The tree walk of walk_for_ownership, applying change_owner at each step.
void change_owner_tree(const std::string& top, uid_t uid, gid_t gid);

// A symbolic link at `destination` whose target text is `source`.
void create_symlink(const std::string& source, const std::string& destination);

// Removes a file (not a folder).
void delete_file(const std::string& path);

}  // namespace orvex::host
