/*
 * Packs a folder into a deflated zip, and unpacks zip and tar archives entry by entry below a
 * destination folder. Packing recurses through add_folder on paths and stores what links point to.
 * Unpacking holds the destination open: safe_steps splits each entry name, open_parent walks those
 * steps by descriptor, and the entry is then made by its last step in the folder that returns.
 * Entries whose name or link target leads out are skipped, while system and library errors throw.
 * The link check relies on a real folder never being replaced during the run, which clear_name
 * enforces.
 */
#include "core/fs/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace orvex::fs {

namespace {

// Freeing also closes a handle that is still open, so an exception from any step, poll included,
// releases the archive and its file.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
// Used for entries made while packing. The entry pointer unpack gets from the reader belongs to
// the reader and must not be given to this.
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Sole owner of a descriptor; a copy would close the same number twice. A negative value is
// accepted and never closed, so callers can wrap the result of open first and test it afterwards.
struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Needs the handle still alive, since both the code and the message are read from it. The path
// named is the archive's, not that of the entry being handled.
[[noreturn]] void archive_failure(archive* a, const std::string& path) {
    const char* message = archive_error_string(a);
    int code = archive_errno(a);
    // Positive codes are errno values; the library reports a bad format as EILSEQ and a misuse
    // as EINVAL, which read better as its own message.
    if (code > 0 && code != EINVAL && code != EILSEQ) throw_error(code, path);
    throw ArchiveError(path + ": " + (message ? message : "archive error"));
}

// Writes the folder's content below `prefix` ("" or "sub/dir/").
void add_folder(archive* out, const std::string& folder, const std::string& prefix, const std::string& skip,
                const std::string& archive_path, const Poll& poll) {
    // Sorted so that the order of entries does not depend on the order in which the names are
    // listed.
    std::vector<std::string> names = list_names(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (poll) poll();
        std::string path = join(folder, name);
        // An exact text comparison: zip_folder builds skip with the same join, so the spelling
        // matches.
        if (path == skip) continue;
        // link describes the name itself and st what it leads to. The type, time, mode and content
        // stored come from st, so a link to a file is packed as a regular file.
        struct stat link {};
        struct stat st {};
        if (::lstat(path.c_str(), &link) != 0) throw_errno(path);
        bool is_link = S_ISLNK(link.st_mode);
        if (::stat(path.c_str(), &st) != 0) {
            if (is_link) continue;  // a dangling link has nothing to store
            throw_errno(path);
        }
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISDIR(st.st_mode)) {
            std::string entry_name = prefix + name + "/";
            archive_entry_set_pathname_utf8(entry.get(), entry_name.c_str());
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), st.st_mode & 07777);
            if (archive_write_header(out, entry.get()) != ARCHIVE_OK) archive_failure(out, archive_path);
            // A link to a folder is stored as an empty folder entry and not entered; following one
            // that points to a folder above it would recurse without end.
            if (!is_link) add_folder(out, path, entry_name, skip, archive_path, poll);
        } else if (S_ISREG(st.st_mode)) {
            std::string entry_name = prefix + name;
            Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (in.fd < 0) throw_errno(path);
            // Taken again from the open descriptor, so that the size and mode in the header are
            // those of the file about to be read, even if the name was given to another file since
            // the first stat. The size has to be set before the header is written.
            if (::fstat(in.fd, &st) != 0) throw_errno(path);
            archive_entry_set_pathname_utf8(entry.get(), entry_name.c_str());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), st.st_mode & 07777);
            archive_entry_set_size(entry.get(), st.st_size);
            if (archive_write_header(out, entry.get()) != ARCHIVE_OK) archive_failure(out, archive_path);
            char buffer[1 << 16];
            for (;;) {
                ssize_t n = ::read(in.fd, buffer, sizeof buffer);
                if (n == 0) break;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw_errno(path);
                }
                if (archive_write_data(out, buffer, static_cast<size_t>(n)) < 0) archive_failure(out, archive_path);
            }
        }
        // Sockets, pipes and devices have no content to store.
    }
}

// The length test comes first because the subtraction would wrap round for a text shorter than the
// suffix. Case counts: "A.ZIP" does not end with ".zip".
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Splits an entry name into its folder steps; nullopt when it is absolute or climbs out.
std::optional<std::vector<std::string>> safe_steps(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        std::string_view step = name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                  : slash - start);
        // Refused wherever it stands, even in "a/../b", which would stay inside: if "a" were a
        // link, the step up would start from the link's target.
        if (step == "..") return std::nullopt;
        // Empty and "." steps vanish, so "./a//b/" gives a, b. A name such as "./" gives an empty
        // list, which callers must test for before taking the last step.
        if (!step.empty() && step != ".") steps.emplace_back(step);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return steps;
}

// True when a link at `steps` (its last step being the link) pointing to `target` resolves
// inside the destination however it is followed, now and after the entries still to come: a
// ".." step is taken only from a real folder already there (folders are never replaced), never
// after a step that is, or may later become, a link.
bool link_stays_inside(int root, const std::vector<std::string>& steps, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // A relative target starts from the folder holding the link. For a link a/b/l with target
    // "../c", at goes from a, b to a and then to a, c; with "../../../c" the third ".." finds at
    // empty and the link is refused.
    std::vector<std::string_view> at(steps.begin(), steps.end() - 1);  // real folders: see open_parent
    bool real = true;
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        std::string_view step = target.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                    : slash - start);
        if (step == "..") {
            if (!real || at.empty()) return false;
            at.pop_back();
        } else if (!step.empty() && step != "." && real) {
            // Each plain step is looked up from the root. The flag keeps only the last step from
            // being followed, which is enough because the earlier ones were already found to be
            // real folders. Once a step is missing or no folder, real stays false: later plain
            // steps are passed over, but a later ".." refuses the link, as in "new/../x" while new
            // does not exist yet.
            at.push_back(step);
            std::string path;
            for (std::string_view part : at) {
                if (!path.empty()) path += '/';
                path += part;
            }
            struct stat st {};
            real = ::fstatat(root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

std::string read_link_at(int dir, const char* name, const std::string& shown) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
        if (n < 0) throw_errno(shown);
        // readlinkat cuts a long target silently, so a completely filled buffer may hold only part
        // of it. A target of exactly 256 bytes is therefore read again with 512.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Opens (creating on the way) the folder holding the entry's last step, never through a link.
// Returns -1 when a step on the way is a link or not a folder.
int open_parent(int root, const std::vector<std::string>& steps, const std::string& shown) {
    // A duplicate, so that the caller owns and closes the result even when the entry lies directly
    // in the root, and the root itself stays open for the next entry.
    int current = ::dup(root);
    if (current < 0) throw_errno(shown);
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        const char* step = steps[i].c_str();
        // Each step is opened relative to the folder before it and never as a whole path, so a
        // link anywhere on the way is noticed. For a, b, f the result is the descriptor of a/b;
        // the last step f is not touched.
        int next = ::openat(current, step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means someone else made the name in the meantime; the second open decides
            // whether it is a real folder.
            if (::mkdirat(current, step, 0777) != 0 && errno != EEXIST) {
                int code = errno;
                ::close(current);
                throw_error(code, shown);
            }
            next = ::openat(current, step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // Kept before close, which may change errno.
            int code = errno;
            ::close(current);
            // Opening a link with these flags can fail with either code depending on the system,
            // and a plain file gives ENOTDIR. Both mean the entry is skipped rather than the run
            // stopped.
            if (code == ELOOP || code == ENOTDIR) return -1;
            throw_error(code, shown);
        }
        ::close(current);
        current = next;
    }
    return current;
}

// Removes a non-folder entry so that the new one replaces it instead of writing through it.
void clear_name(int dir, const char* name, const std::string& shown) {
    struct stat st {};
    // A failed lookup counts as nothing to clear; if there is a real problem, the caller's create
    // call that follows reports it.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // link_stays_inside accepts ".." on the strength of folders found earlier, so a folder must
    // never give way to a link. Such an entry ends the run with EISDIR.
    if (S_ISDIR(st.st_mode)) throw_error(EISDIR, shown);
    if (::unlinkat(dir, name, 0) != 0) throw_errno(shown);
}

void write_file(archive* in, archive_entry* entry, int dir, const char* name, mode_t perm,
                const std::string& shown, const std::string& archive_path) {
    // Unlinking first also leaves other hard links alone: when an archive holds a, then b linked
    // to a, then a again, b keeps the first content.
    clear_name(dir, name, shown);
    // O_EXCL makes the open fail if the name has come back since it was cleared, instead of
    // writing into whatever is there.
    Fd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (out.fd < 0) throw_errno(shown);
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
        int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        // Warnings are let through here and for headers in unpack; only the library's failed and
        // fatal results, which are lower, stop the run.
        if (rc < ARCHIVE_WARN) archive_failure(in, archive_path);
        if (::lseek(out.fd, offset, SEEK_SET) < 0) throw_errno(shown);  // sparse entries
        const char* data = static_cast<const char*>(block);
        // write may take only part of the block, so the loop goes on from where it stopped.
        while (size > 0) {
            ssize_t n = ::write(out.fd, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno(shown);
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    // A sparse entry may end in a hole that no data block reaches.
    if (archive_entry_size_is_set(entry)) {
        struct stat st {};
        if (::fstat(out.fd, &st) != 0) throw_errno(shown);
        // If the entry's size is 10000 and the last block ends at 4096, the file is extended to
        // 10000 and the rest reads as zeros. A file that is already long enough is left as it is.
        if (st.st_size < archive_entry_size(entry) && ::ftruncate(out.fd, archive_entry_size(entry)) != 0)
            throw_errno(shown);
    }
    // Closed by hand because some file systems report a failed write only at close, and the
    // destructor ignores that result. The member is set to -1 first so that the descriptor is not
    // closed twice.
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw_errno(shown);
}

}  // namespace

void zip_folder(const std::string& folder, const std::string& archive_path, const Poll& poll) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) throw_errno(folder);
    if (!S_ISDIR(st.st_mode)) throw_error(ENOTDIR, folder);
    std::unique_ptr<archive, WriteDeleter> out(archive_write_new());
    archive_write_set_format_zip(out.get());
    archive_write_set_options(out.get(), "zip:compression=deflate");
    if (archive_write_open_filename(out.get(), archive_path.c_str()) != ARCHIVE_OK)
        archive_failure(out.get(), archive_path);
    // The archive is never part of itself, even when asked to lie inside the folder.
    std::string skip;
    struct stat archive_st {};
    // Works only after the open above, which has created the file. Comparing device and inode
    // recognises the archive however its path was spelled, and a different file that merely shares
    // its name is still packed.
    if (::stat(archive_path.c_str(), &archive_st) == 0) {
        std::string candidate = join(folder, base_name(archive_path));
        struct stat candidate_st {};
        if (::lstat(candidate.c_str(), &candidate_st) == 0 && candidate_st.st_ino == archive_st.st_ino &&
            candidate_st.st_dev == archive_st.st_dev)
            skip = candidate;
    }
    add_folder(out.get(), folder, "", skip, archive_path, poll);
    // Closing writes the zip's central directory, so it can fail, for example on a full disk. It
    // is called here because the deleter would drop that error.
    if (archive_write_close(out.get()) != ARCHIVE_OK) archive_failure(out.get(), archive_path);
}

void unpack(const std::string& archive_path, const std::string& destination, const Poll& poll) {
    std::string name = base_name(archive_path);
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    // The name's ending alone chooses the format, and an unknown one is refused before the file is
    // looked at or the destination created.
    if (ends_with(name, ".zip")) {
        archive_read_support_format_zip(in.get());
    } else if (ends_with(name, ".tar") || ends_with(name, ".tar.gz") || ends_with(name, ".tgz") ||
               ends_with(name, ".tar.bz2") || ends_with(name, ".tbz2") || ends_with(name, ".tar.xz") ||
               ends_with(name, ".txz")) {
        archive_read_support_format_tar(in.get());
        // The compression is detected from the content, so a gzip-compressed file named ".tar" is
        // read as well.
        archive_read_support_filter_all(in.get());
    } else {
        throw UnknownArchiveKind("unknown archive format: " + archive_path);
    }
    struct stat st {};
    // Asked first so that a missing archive is reported with its errno, and before the destination
    // is created.
    if (::stat(archive_path.c_str(), &st) != 0) throw_errno(archive_path);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        archive_failure(in.get(), archive_path);
    create_folders(destination);
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) throw_errno(destination);

    archive_entry* entry = nullptr;
    for (;;) {
        // Called between entries, not while the content of one is being written.
        if (poll) poll();
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) archive_failure(in.get(), archive_path);
        // The UTF-8 form is null when the name cannot be converted; the raw name is then used.
        // With neither, the empty name makes safe_steps refuse the entry.
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        auto steps = safe_steps(raw ? raw : "");
        if (!steps || steps->empty()) continue;
        // Only for error messages; the entry itself is reached through descriptors.
        std::string shown = destination;
        for (const std::string& step : *steps) shown = join(shown, step);

        mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        std::optional<std::vector<std::string>> link_steps;
        // Tested before the type, since a hard link entry can also carry the type of a regular
        // file.
        if (hardlink) {
            link_steps = safe_steps(hardlink);
            if (!link_steps || link_steps->empty()) continue;
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink_utf8(entry);
            if (!target) target = archive_entry_symlink(entry);
            if (!target) continue;
        } else if (type != AE_IFDIR && type != AE_IFREG) {
            continue;  // devices, pipes, sockets
        }

        int parent = open_parent(root.fd, *steps, shown);
        if (parent < 0) continue;  // the way leads through a link
        Fd parent_fd(parent);
        const char* last = steps->back().c_str();
        // Drops the set-user-ID, set-group-ID and sticky bits. The process umask narrows the rest
        // further when files and folders are created.
        mode_t perm = archive_entry_perm(entry) & 0777;

        if (hardlink) {
            // A link to itself has to be passed over: clear_name would remove the only name of the
            // file before linkat could use it.
            if (*link_steps == *steps) continue;
            int source_parent = open_parent(root.fd, *link_steps, shown);
            if (source_parent < 0) continue;
            Fd source_fd(source_parent);
            const char* source = link_steps->back().c_str();
            struct stat st {};
            if (::fstatat(source_parent, source, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // an entry that was not extracted
                throw_errno(shown);
            }
            // A hard link to a link is the same link at another place, where its target may
            // lead elsewhere; folders cannot be linked and nothing else was extracted.
            if (S_ISLNK(st.st_mode)) {
                // Judged from the new place: a link x/l to "../f" stays inside, but the same link
                // put at the top as l would climb out and is skipped.
                if (!link_stays_inside(root.fd, *steps, read_link_at(source_parent, source, shown))) continue;
            } else if (!S_ISREG(st.st_mode)) {
                continue;
            }
            clear_name(parent, last, shown);
            // Without flags linkat links a symbolic link itself and does not follow it.
            if (::linkat(source_parent, source, parent, last, 0) != 0) throw_errno(shown);
        } else if (type == AE_IFDIR) {
            // The owner always gets full access, or later entries could not be created inside:
            // 0555 becomes 0755. A mode of 0 is taken as none given and becomes 0777, before the
            // umask.
            if (::mkdirat(parent, last, perm ? perm | 0700 : 0777) != 0) {
                int code = errno;
                struct stat existing {};
                bool folder_there = code == EEXIST && ::fstatat(parent, last, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    S_ISDIR(existing.st_mode);
                // Archives may name a folder after its content, when open_parent has already made
                // it, or more than once. An existing real folder is kept with the mode it has; a
                // file or link of that name is an error.
                if (!folder_there) throw_error(code, shown);
            }
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink_utf8(entry);
            if (!target) target = archive_entry_symlink(entry);
            // Checked before clear_name, so a refused link leaves the earlier entry of that name
            // in place. The target cannot be null here, as such entries were skipped above.
            if (!link_stays_inside(root.fd, *steps, target)) continue;
            clear_name(parent, last, shown);
            if (::symlinkat(target, parent, last) != 0) throw_errno(shown);
        } else {
            write_file(in.get(), entry, parent, last, perm ? perm : 0666, shown, archive_path);
        }
    }
    if (archive_read_close(in.get()) != ARCHIVE_OK) archive_failure(in.get(), archive_path);
}

}  // namespace orvex::fs
