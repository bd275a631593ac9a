/*
 * Works on paths as text, looks up users and groups, and changes ownership, links and files on
 * disk. The path functions build on each other: absolute_path joins the current folder through
 * join_paths and cleans the result with normalize_path, neither of which looks at the disk. User
 * and group lookups share find_entry. change_owner_tree passes change_owner to walk, which visits
 * a tree and says for each path whether a symbolic link there should be followed. System call
 * failures in the functions that change the disk are reported through check_os.
 */
#include "core/host/paths.hpp"

#include "core/common/os_error.hpp"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace orvex::host {

namespace {

// An absolute part discards all that was built before it: "a" then "/b" gives "/b". An empty part
// after "a" leaves a trailing slash, "a/".
void append_component(std::string& built, const std::string& part) {
    if (!part.empty() && part.front() == '/') {
        built = part;
    } else if (built.empty() || built.back() == '/') {
        built += part;
    } else {
        built += '/';
        built += part;
    }
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Schemes whose last path segment may carry ";parameters".
bool uses_params(const std::string& scheme) {
    static const char* const schemes[] = {"",     "ftp",   "hdl",  "prospero", "http", "imap",
                                          "https", "shttp", "rtsp", "rtsps",    "rtspu", "sip",
                                          "sips",  "mms",   "sftp", "tel"};
    for (const char* s : schemes)
        if (scheme == s) return true;
    return false;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One lookup in the user or group database, growing the buffer until the entry fits.
template <class Entry, class Key, class Lookup>
const Entry* find_entry(Lookup lookup, Key key, Entry& entry, std::vector<char>& buffer) {
    // The strings of the entry point into `buffer`, so the caller must keep both `entry` and
    // `buffer` until it has copied what it needs.
    if (buffer.empty()) buffer.resize(16384);
    Entry* found = nullptr;
    while (lookup(key, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    return found;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// With `follow`, a link to a folder counts as a folder. A path that cannot be examined counts as
// none.
bool names_folder(const std::string& path, bool follow) {
    struct stat info {};
    int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return rc == 0 && S_ISDIR(info.st_mode);
}

bool names_link(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Reports the folder, then its subfolders, then its other entries, and only then descends. A real
// subfolder is thus reported twice, by its parent and by its own walk, so `change` must bear
// repeats. `is_top` is passed on as the follow flag and is true only for the starting folder.
void walk(const std::string& folder, bool is_top,
          const std::function<void(const std::string&, bool)>& change) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return;
    struct Entry {
        std::string path;
        bool link;
    };
    std::vector<Entry> folders;
    std::vector<std::string> files;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = join_paths({folder, name});
        // Some file systems give no entry type (DT_UNKNOWN), in which case lstat has to tell.
        bool link = entry->d_type == DT_LNK || (entry->d_type == DT_UNKNOWN && names_link(path));
        bool is_folder = entry->d_type == DT_DIR || ((link || entry->d_type == DT_UNKNOWN) && names_folder(path, true));
        if (is_folder)
            folders.push_back({std::move(path), link});
        else
            files.push_back(std::move(path));
    }
    // Closed before the recursion, so that a deep tree does not hold one open descriptor per
    // level.
    dir.reset();
    change(folder, is_top);
    for (const Entry& sub : folders) change(sub.path, false);
    for (const std::string& file : files) change(file, false);
    // Links to folders are reported but not entered, which keeps the walk inside the tree and out
    // of link cycles. names_link looks again because the entry may have changed since it was
    // listed.
    for (const Entry& sub : folders)
        if (!sub.link && !names_link(sub.path)) walk(sub.path, false, change);
}

}  // namespace

std::string join_paths(const std::vector<std::string>& parts) {
    std::string built;
    for (const std::string& part : parts) append_component(built, part);
    return built;
}

std::string normalize_path(std::string_view path) {
    if (path.empty()) return ".";
    size_t initial_slashes = 0;
    if (path.front() == '/') {
        // POSIX keeps exactly two leading slashes; one or three and more become one.
        initial_slashes = (path.size() >= 2 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) ? 2 : 1;
    }
    std::vector<std::string_view> kept;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view comp = path.substr(start, end - start);
        start = end + 1;
        if (comp.empty() || comp == ".") continue;
        // ".." is kept only where nothing can cancel it: at the start of a relative path or after
        // another kept "..". So "../x/../.." becomes "../..", while "/.." becomes "/". Links are
        // not consulted: "a/../b" is "b" whatever a is.
        if (comp != ".." || (initial_slashes == 0 && kept.empty()) || (!kept.empty() && kept.back() == "..")) {
            kept.push_back(comp);
        } else if (!kept.empty()) {
            kept.pop_back();
        }
    }
    std::string result(initial_slashes, '/');
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) result += '/';
        result += kept[i];
    }
    // Nothing is left of a relative path such as "a/..", which means the current folder.
    return result.empty() ? "." : result;
}

std::string absolute_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') return normalize_path(path);
    // getcwd with a null buffer allocates one of the needed size, which has to be released with
    // free.
    std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
    if (!cwd) throw OsError(errno);
    return normalize_path(join_paths({cwd.get(), std::string(path)}));
}

// A variable that is set wins even when empty, and then gives "/". Without it the password entry
// of the real user is used, and "~" stands when there is no entry.
std::string home_path(const std::optional<std::string>& home_variable) {
    std::string home;
    if (home_variable) {
        home = *home_variable;
    } else {
        std::vector<char> buffer;
        passwd entry{};
        const passwd* found = find_entry(::getpwuid_r, ::getuid(), entry, buffer);
        if (!found) return "~";
        home = found->pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home.empty() ? "/" : home;
}

std::string filename_from_url(std::string_view text) {
    // Leading C0 controls and spaces go, and tabs and line ends anywhere, as browsers do.
    size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
    std::string url;
    for (char c : text.substr(first))
        if (c != '\t' && c != '\r' && c != '\n') url += c;

    std::string scheme;
    size_t colon = url.find(':');
    // Text before the colon counts as a scheme only if it starts with a letter and holds scheme
    // characters throughout; otherwise the colon stays part of the path.
    if (colon != std::string::npos && colon > 0 && is_ascii_alpha(url[0])) {
        bool valid = true;
        for (size_t i = 0; i < colon; ++i) valid = valid && is_scheme_char(url[i]);
        if (valid) {
            scheme = lower_ascii(url.substr(0, colon));
            url.erase(0, colon + 1);
        }
    }
    if (url.compare(0, 2, "//") == 0) {
        size_t end = url.find_first_of("/?#", 2);
        std::string netloc = url.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        bool open = netloc.find('[') != std::string::npos, close = netloc.find(']') != std::string::npos;
        if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
        url = end == std::string::npos ? std::string() : url.substr(end);
    }
    if (size_t hash = url.find('#'); hash != std::string::npos) url.resize(hash);
    if (size_t query = url.find('?'); query != std::string::npos) url.resize(query);
    if (uses_params(scheme)) {
        size_t last_slash = url.rfind('/');
        // Searching from the last slash leaves a semicolon in an earlier segment alone.
        size_t semicolon = url.find(';', last_slash == std::string::npos ? 0 : last_slash);
        if (semicolon != std::string::npos) url.resize(semicolon);
    }
    size_t last_slash = url.rfind('/');
    return last_slash == std::string::npos ? url : url.substr(last_slash + 1);
}

std::optional<uid_t> user_id(const std::string& name) {
    std::vector<char> buffer;
    passwd entry{};
    const passwd* found = find_entry(::getpwnam_r, name.c_str(), entry, buffer);
    if (!found) return std::nullopt;
    return found->pw_uid;
}

std::optional<gid_t> group_id(const std::string& name) {
    std::vector<char> buffer;
    group entry{};
    const group* found = find_entry(::getgrnam_r, name.c_str(), entry, buffer);
    if (!found) return std::nullopt;
    return found->gr_gid;
}

// lchown changes a symbolic link itself, chown the file it points to. An id of -1 leaves that
// owner or group as it is.
void change_owner(const std::string& path, uid_t uid, gid_t gid, bool follow) {
    check_os(follow ? ::chown(path.c_str(), uid, gid) : ::lchown(path.c_str(), uid, gid), path);
}

void walk_for_ownership(const std::string& top,
                        const std::function<void(const std::string& path, bool follow)>& change) {
    walk(top, true, change);
}

// An exception from change_owner ends the walk at once; paths handled before it keep their new
// owner.
void change_owner_tree(const std::string& top, uid_t uid, gid_t gid) {
    walk_for_ownership(top, [&](const std::string& path, bool follow) { change_owner(path, uid, gid, follow); });
}

// `source` is stored in the link as given, so a relative one is resolved from the link's folder,
// not the current one. An existing `destination` is an error, not replaced.
void create_symlink(const std::string& source, const std::string& destination) {
    check_os(::symlink(source.c_str(), destination.c_str()), source, destination);
}

// Removes a symbolic link itself, not its target.
void delete_file(const std::string& path) {
    check_os(::unlink(path.c_str()), path);
}

}  // namespace orvex::host
