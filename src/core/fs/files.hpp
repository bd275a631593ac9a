// Folder and file steps on POSIX calls. Every failure is thrown as std::system_error (errno
// kept, so callers can report the platform's own error kind) naming the path concerned.
#pragma once

#include "core/common/os_error.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvex::fs {

// Called between the entries of a long step (tree copy, removal, move); may throw to stop it.
using Poll = std::function<void()>;

// An OS error that remembers the path(s) it concerns.

[[noreturn]] void throw_errno(const std::string& path, const std::string& path2 = {});
[[noreturn]] void throw_error(int code, const std::string& path, const std::string& path2 = {});

// Creates the folder and every missing parent; an existing folder is no error.
void create_folders(const std::string& path);

// Copies the tree at `source` to `destination` (which must not exist; parents are created).
// Links are followed (or, with `follow_links` false, copied as links); files and folders keep
// permission bits and times.
void copy_tree(const std::string& source, const std::string& destination, const Poll& poll = {},
               bool follow_links = true);

// Copies the content of one file onto the file path `destination` (created or replaced;
// no metadata). Refuses a folder on either side and a destination that is the source itself.
void copy_content(const std::string& source, const std::string& destination);

// Like copy_content, then gives the destination the source's permission bits.
void copy_with_mode(const std::string& source, const std::string& destination);

// Copies one file as copy_tree copies the files of a tree: to a path that must not exist yet,
// with the source's permission bits and times.
void copy_new_file(const std::string& source, const std::string& destination);

// One rename(2).
void rename_entry(const std::string& path, const std::string& new_path);

// Deletes one non-folder entry (a link is removed itself).
void remove_file(const std::string& path);

// Deletes a folder with everything below it. Links below it are removed, never followed;
// `path` itself must be a real folder (a link to one is refused).
void remove_tree(const std::string& path, const Poll& poll = {});

// remove_tree for the entry `name` of the folder open at `dir_fd` (a real folder, never a
// link); `shown` names it in errors.
void remove_tree_at(int dir_fd, const std::string& name, const std::string& shown, const Poll& poll = {});

// True when something exists at `path`, following links (a dangling link is nothing).
bool exists(const std::string& path);
bool is_file(const std::string& path);
bool is_folder(const std::string& path);

// Size in bytes of the file at `path` (links followed).
long long file_size(const std::string& path);

// The last component of a path, trailing separators ignored ("a/b/" gives "b").
std::string base_name(const std::string& path);
// The path without the extension of its last component: the text before that component's last
// dot, unless the dot only follows leading dots (".bashrc" has no extension).
std::string without_extension(std::string path);
std::string join(const std::string& folder, const std::string& name);
// The longest file name the package writes: a name component of the usual Linux file systems.
inline constexpr size_t kNameMax = 255;

// Where a file is written until it is whole, to be renamed onto `path` then: a hidden name
// beside it, "." + its name + `suffix` ("a/.b.jpg.part" for "a/b.jpg" and ".part"). It fits
// wherever the name fits: for a name too long for that, the name's beginning and a hash of it
// stand in its place (at most kNameMax bytes, still hidden and ending in `suffix`), the same
// in every run, so a later run finds what an earlier one left.
// "." + the start of `name` (cut between characters) + "~" + a hash of the whole name (the same
// in every run) + `suffix`, at most `limit` bytes: long names that share a beginning never share it.
std::string hashed_hidden_name(std::string_view name, std::string_view suffix, size_t limit);
std::string temporary_path(const std::string& path, std::string_view suffix);
// The same for a name that must fit wherever `path`'s own name fits: temporary_path() while
// that stays short (64 bytes, which every file system takes), else a hidden name no longer than
// `path`'s: its start, "~", a hash of the whole name, and `suffix` (at most 16 bytes).
std::string fitting_temporary_path(const std::string& path, std::string_view suffix);

// A new file without a name in `folder` (O_TMPFILE), open for writing with mode 0666 less the
// umask: nothing sees it until name_unnamed() gives it a name, and it vanishes when its last
// descriptor closes unnamed. -1 where the file system or the kernel has no unnamed files.
int open_unnamed(const std::string& folder);

// Gives the unnamed file open at `fd` the name `path`. An entry already at `path` is replaced
// at once: the file is linked at `temporary` first, then renamed over it.
void name_unnamed(int fd, const std::string& path, const std::string& temporary);

// Moves one entry into `folder` under its base name: a rename, or on another volume a copy
// (links kept as links, metadata kept) and a removal. An existing entry of that name is an error.
void move_into(const std::string& entry, const std::string& folder, const Poll& poll = {});

// The folder's entry names in the order the folder lists them ("." and ".." left out).
std::vector<std::string> list_names(const std::string& path);
// The same for the folder open at `dir_fd` (the descriptor stays open); `shown` names it in errors.
std::vector<std::string> list_names_at(int dir_fd, const std::string& shown);

}  // namespace orvex::fs
