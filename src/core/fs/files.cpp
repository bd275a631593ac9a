/*
 * Copies, moves, removes and names files and folders with direct POSIX calls, and throws when a
 * step fails. Content copies run through copy_data, which moves the bytes with pump and returns
 * the source's status, so each caller decides how much of it the destination receives. Tree copies
 * work by path, while tree removal works relative to open folder descriptors and does not follow
 * links below them. The temporary names and the unnamed files let content be written out of sight
 * first; a descriptor from open_unnamed must stay open until name_unnamed has linked it.
 */
#include "core/fs/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

namespace orvex::fs {

namespace {

// Closes a descriptor on every path out of a scope.
struct Fd {
    // A negative value means that nothing is owned and nothing will be closed.
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    // With a copy, two destructors would close the same number, and the second could hit a
    // descriptor opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor to the caller and leaves -1, so the destructor does not close it again.
    int release() { return std::exchange(fd, -1); }
};

// The names in an open folder, "." and ".." left out; the folder is closed in every case.
std::vector<std::string> read_names(DIR* dir, const std::string& shown) {
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int read_error = errno;
    ::closedir(dir);
    if (read_error) throw_error(read_error, shown);
    return names;
}

// "a/b/" gives "a", "/b" gives "/", and "b" gives an empty string, meaning the current folder. "/"
// gives itself, which create_folders checks for to end its recursion.
std::string parent_of(const std::string& path) {
    std::string_view view = path;
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    size_t slash = view.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(view.substr(0, slash));
}

// Copies the bytes of `in` into `out`, in kernel space where the file systems allow it.
void pump(int in, int out, const std::string& source, const std::string& destination) {
    bool kernel = true;
    for (;;) {
        if (kernel) {
            // Null offsets make the call use and advance both descriptors' own positions. If a
            // later round has to switch to read and write, it therefore continues where the kernel
            // copy stopped.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n == 0) return;
            if (n > 0) continue;
            if (errno == EINTR) continue;
            // These codes are taken to mean that this pair of files cannot be copied in the
            // kernel. The switch is made once and holds for the rest of the file.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EPERM) {
                kernel = false;
                continue;
            }
            throw_errno(source, destination);
        }
        char buffer[1 << 16];
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(source);
        }
        // write may take fewer bytes than offered: if 40000 of 65536 are taken, the next round
        // offers the remaining 25536 from buffer + 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw_errno(destination);
            }
            done += w;
        }
    }
}

// Copies content; returns the source's status. `exclusive` refuses an existing destination.
struct stat copy_data(const std::string& source, const std::string& destination, bool exclusive) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw_errno(source);
    struct stat st {};
    // The status is taken from the open descriptor, so it belongs to the file being read even if
    // the path is renamed meanwhile.
    if (::fstat(in.fd, &st) != 0) throw_errno(source);
    // Opening a folder read-only succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) throw_error(EISDIR, source);
    struct stat existing {};
    // stat follows links, so a destination that is a link to the source is recognised too. The
    // check must come before the open below, because O_TRUNC empties the file at once. An
    // exclusive copy needs no check: O_EXCL fails on whatever exists, links included.
    if (!exclusive && ::stat(destination.c_str(), &existing) == 0) {
        // Truncating the source itself would destroy the content.
        if (existing.st_dev == st.st_dev && existing.st_ino == st.st_ino)
            throw_error(EINVAL, source, destination);
        if (S_ISDIR(existing.st_mode)) throw_error(EISDIR, destination);
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    Fd out(::open(destination.c_str(), flags, 0666));
    if (out.fd < 0) throw_errno(destination);
    pump(in.fd, out.fd, source, destination);
    // Some file systems report a failed write only at close, and the destructor ignores that
    // result. release() comes first so that the descriptor is closed once.
    if (::close(out.release()) != 0) throw_errno(destination);
    return st;
}

// Must run after the content is written, since writing would set a new modification time. chmod
// ignores the umask, so the bits arrive exactly as in the source, set-id and sticky bits included.
void apply_metadata(const std::string& path, const struct stat& st) {
    if (::chmod(path.c_str(), st.st_mode & 07777) != 0) throw_errno(path);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_errno(path);
}

// Device and inode together identify a folder whatever path led to it.
struct Ancestor {
    dev_t dev;
    ino_t ino;
};

void copy_folder_into(const std::string& source, const std::string& destination, const struct stat& st,
                      const Poll& poll, bool follow_links, std::vector<Ancestor>& ancestors) {
    // Only the folders on the way down to this one are compared. If a/x links to a, reaching a/x
    // finds a's identity in the list and ends with ELOOP instead of recursing forever. Two sibling
    // links to one folder are no loop, and both are copied.
    for (const Ancestor& a : ancestors)
        if (a.dev == st.st_dev && a.ino == st.st_ino) throw_error(ELOOP, source);
    ancestors.push_back({st.st_dev, st.st_ino});
    if (::mkdir(destination.c_str(), 0777) != 0) throw_errno(destination);
    for (const std::string& name : list_names(source)) {
        if (poll) poll();
        std::string from = join(source, name);
        std::string to = join(destination, name);
        struct stat entry {};
        // When following, a link shows up as its target, and a dangling link ends the copy with
        // ENOENT. The link branch below is reached only with lstat.
        if ((follow_links ? ::stat(from.c_str(), &entry) : ::lstat(from.c_str(), &entry)) != 0)
            throw_errno(from);
        if (S_ISLNK(entry.st_mode)) {
            std::string target(4096, '\0');
            ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
            if (n < 0) throw_errno(from);
            // readlink adds no terminating null; its count is the only sign of the length.
            target.resize(static_cast<size_t>(n));
            if (::symlink(target.c_str(), to.c_str()) != 0) throw_errno(to);
        } else if (S_ISDIR(entry.st_mode)) {
            copy_folder_into(from, to, entry, poll, follow_links, ancestors);
        } else if (S_ISREG(entry.st_mode)) {
            apply_metadata(to, copy_data(from, to, true));
        } else {
            throw_error(ENOTSUP, from);  // sockets, pipes and devices are not copied
        }
    }
    // Comes after the entries: creating them changes the folder's modification time, and a source
    // mode without write permission would stop them from being created.
    apply_metadata(destination, st);
    ancestors.pop_back();
}

// The names in the folder open at `dir_fd` (which stays open and usable).
std::vector<std::string> names_at(int dir_fd, const std::string& shown) {
    // read_names closes the stream and with it the stream's descriptor, so it gets a duplicate and
    // the caller's stays open.
    int dup_fd = ::dup(dir_fd);
    if (dup_fd < 0) throw_errno(shown);
    DIR* dir = ::fdopendir(dup_fd);
    if (!dir) {
        ::close(dup_fd);
        throw_errno(shown);
    }
    ::rewinddir(dir);  // the duplicate shares the offset of earlier listings
    return read_names(dir, shown);
}

// Names are collected before anything is deleted, so removals cannot disturb the listing. Each
// level works on its open folder, not on a path, and keeps one descriptor open while deeper levels
// run. A throwing poll leaves the tree partly removed.
void remove_below(int dir_fd, const std::string& shown, const Poll& poll) {
    std::vector<std::string> names = names_at(dir_fd, shown);
    for (const std::string& name : names) {
        if (poll) poll();
        std::string path = join(shown, name);
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished since the listing needs no removal; the two unlinkat
            // calls below treat ENOENT the same way.
            if (errno == ENOENT) continue;
            throw_errno(path);
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder was replaced by a link after fstatat
            // looked at it.
            Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0) throw_errno(path);
            remove_below(sub.fd, path, poll);
            if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw_errno(path);
        } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            throw_errno(path);
        }
    }
}

}  // namespace

// Call it directly after the failing call, because anything in between may change errno. Use
// throw_error for a saved or chosen code.
void throw_errno(const std::string& path, const std::string& path2) {
    throw OsError(errno, path, path2);
}

void throw_error(int code, const std::string& path, const std::string& path2) {
    throw OsError(code, path, path2);
}

void create_folders(const std::string& path) {
    if (path.empty()) throw_error(ENOENT, path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw_error(EEXIST, path);
    }
    std::string parent = parent_of(path);
    // With only "a" present, "a/b/c" recurses once to make "a/b", then makes "c". A parent that
    // exists as a file is not caught here; mkdir then reports ENOTDIR.
    if (!parent.empty() && parent != path && !exists(parent)) create_folders(parent);
    if (::mkdir(path.c_str(), 0777) != 0) {
        // Another process may have made it meanwhile; that is what was asked.
        if (errno == EEXIST && is_folder(path)) return;
        throw_errno(path);
    }
}

void copy_tree(const std::string& source, const std::string& destination, const Poll& poll, bool follow_links) {
    struct stat st {};
    if ((follow_links ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st)) != 0) throw_errno(source);
    if (!S_ISDIR(st.st_mode)) throw_error(ENOTDIR, source);
    struct stat existing {};
    // lstat makes a dangling link at the destination count as taken.
    if (::lstat(destination.c_str(), &existing) == 0) throw_error(EEXIST, destination);
    std::string parent = parent_of(destination);
    if (!parent.empty()) create_folders(parent);
    std::vector<Ancestor> ancestors;
    copy_folder_into(source, destination, st, poll, follow_links, ancestors);
}

void copy_content(const std::string& source, const std::string& destination) {
    copy_data(source, destination, false);
}

void copy_with_mode(const std::string& source, const std::string& destination) {
    struct stat st = copy_data(source, destination, false);
    if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) throw_errno(destination);
}

void copy_new_file(const std::string& source, const std::string& destination) {
    apply_metadata(destination, copy_data(source, destination, true));
}

void rename_entry(const std::string& path, const std::string& new_path) {
    if (::rename(path.c_str(), new_path.c_str()) != 0) throw_errno(path, new_path);
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw_errno(path);
}

void remove_tree(const std::string& path, const Poll& poll) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw_errno(path);
    // The inner block closes the folder's descriptor before the folder itself is removed.
    if (!S_ISDIR(st.st_mode)) throw_error(ENOTDIR, path);  // a link to a folder included
    {
        Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) throw_errno(path);
        remove_below(dir.fd, path, poll);
    }
    if (::rmdir(path.c_str()) != 0) throw_errno(path);
}

void remove_tree_at(int dir_fd, const std::string& name, const std::string& shown, const Poll& poll) {
    {
        // No separate status check is needed: O_DIRECTORY and O_NOFOLLOW make the open itself
        // refuse files and links.
        Fd dir(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) throw_errno(shown);
        remove_below(dir.fd, shown, poll);
    }
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) throw_errno(shown);
}

// Any failure of stat gives false, so a path behind a folder that may not be searched also counts
// as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path);
    return static_cast<long long>(st.st_size);
}

std::string base_name(const std::string& path) {
    std::string_view view = path;
    while (!view.empty() && view.back() == '/') view.remove_suffix(1);
    size_t slash = view.rfind('/');
    return std::string(slash == std::string_view::npos ? view : view.substr(slash + 1));
}

std::string join(const std::string& folder, const std::string& name) {
    // Without this case an empty folder would turn "b" into the absolute path "/b".
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string hashed_hidden_name(std::string_view name, std::string_view suffix, size_t limit) {
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a: the same in every build and run
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
    // Room for "~", 16 hex digits and the terminating null.
    char mark[18];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(hash));
    // The bytes that are never shortened: the dot, the 17 of the mark and the suffix. With ".part"
    // that is 23, so a limit of 255 leaves 232 for the name. The limit must be at least this sum
    // for the result to fit.
    size_t fixed = 1 + (sizeof mark - 1) + suffix.size();
    // The loop below then steps back while the first byte cut off is a UTF-8 continuation byte, so
    // no character is split.
    size_t keep = std::min(limit > fixed ? limit - fixed : 0, name.size());
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    std::string result = ".";
    result.append(name.substr(0, keep));
    result += mark;
    result += suffix;
    return result;
}

std::string temporary_path(const std::string& path, std::string_view suffix) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string_view name = std::string_view(path).substr(start);
    // With ".part", names up to 249 bytes are kept whole and longer ones are hashed. The folder
    // part stays unchanged, so the later rename remains within one folder.
    if (1 + name.size() + suffix.size() <= kNameMax) return path.substr(0, start) + "." + std::string(name) + std::string(suffix);
    return path.substr(0, start) + hashed_hidden_name(name, suffix, kNameMax);
}

std::string fitting_temporary_path(const std::string& path, std::string_view suffix) {
    constexpr size_t kShortName = 64;
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string_view name = std::string_view(path).substr(start);
    if (1 + name.size() + suffix.size() <= kShortName) return temporary_path(path, suffix);
    // The name's own length is the limit: 100 bytes with ".part" keep at most 77 of the name.
    // Names reaching this line have at least 48 bytes if the suffix has at most 16, more than the
    // 34 fixed bytes.
    return path.substr(0, start) + hashed_hidden_name(name, suffix, name.size());
}

int open_unnamed(const std::string& folder) {
    // The name is given by linking the descriptor's /proc entry (linking the descriptor itself
    // needs a capability): no /proc, no unnamed files.
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    if (!proc) return -1;
    // O_EXCL is left out on purpose of the later step: together with O_TMPFILE it would forbid
    // linking the file to a name.
    int fd = ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    // The file system (or an old kernel, which sees O_DIRECTORY) has no unnamed files.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    throw_errno(folder);
}

void name_unnamed(int fd, const std::string& path, const std::string& temporary) {
    std::string entry = "/proc/self/fd/" + std::to_string(fd);
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file behind
    // it. linkat never replaces an entry; a taken path gives EEXIST and leads to the rename below.
    if (::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) throw_errno(path);
    // A stale temporary name from an earlier run would refuse the link: it goes first.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw_errno(temporary);
    if (::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw_errno(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Kept because the cleaning unlink may overwrite errno.
        int code = errno;
        ::unlink(temporary.c_str());
        throw_error(code, temporary, path);
    }
}

void move_into(const std::string& entry, const std::string& folder, const Poll& poll) {
    std::string destination = join(folder, base_name(entry));
    struct stat st {};
    // rename would silently replace an existing file, so a taken name is refused first.
    if (::lstat(destination.c_str(), &st) == 0) throw_error(EEXIST, destination);
    if (::rename(entry.c_str(), destination.c_str()) == 0) return;
    if (errno != EXDEV) throw_errno(entry, destination);
    // Another volume: copy, then remove the original.
    if (::lstat(entry.c_str(), &st) != 0) throw_errno(entry);
    if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
        if (n < 0) throw_errno(entry);
        target.resize(static_cast<size_t>(n));
        // The target text is copied as it is, so a relative link is resolved from its new folder
        // afterwards.
        if (::symlink(target.c_str(), destination.c_str()) != 0) throw_errno(destination);
        remove_file(entry);
    } else if (S_ISDIR(st.st_mode)) {
        // The original is removed only after the whole copy succeeded; if the copy throws, the
        // source is still complete.
        copy_tree(entry, destination, poll, false);
        remove_tree(entry, poll);
    } else {
        apply_metadata(destination, copy_data(entry, destination, true));
        remove_file(entry);
    }
}

std::string without_extension(std::string path) {
    size_t start = path.rfind('/');
    start = start == std::string::npos ? 0 : start + 1;
    size_t dot = path.rfind('.');
    // "a/b.tar.gz" becomes "a/b.tar". In "a.b/c" the last dot lies before the name, and in "..rc"
    // only dots precede it, so both stay unchanged.
    if (dot != std::string::npos && dot > start && path.find_first_not_of('.', start) < dot) path.resize(dot);
    return path;
}

std::vector<std::string> list_names(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) throw_errno(path);
    return read_names(dir, path);
}

std::vector<std::string> list_names_at(int dir_fd, const std::string& shown) { return names_at(dir_fd, shown); }

}  // namespace orvex::fs
