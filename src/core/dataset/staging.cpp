#include "core/dataset/staging.hpp"

#include "core/common/os_error.hpp"
#include "core/dataset/paths.hpp"
#include "core/fs/files.hpp"
#include "core/fs/text.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace orvex::dataset {
namespace {

constexpr std::string_view kStagingTag = ".orvex-staging-";
// The earlier output while a commit without the atomic exchange has it aside.
constexpr std::string_view kAsideTag = ".orvex-earlier-";
constexpr size_t kSuffixLength = 8;
constexpr std::string_view kSuffixCharacters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTries = 100;

// Every top-level entry either layout writes, and the marker.
constexpr std::array<std::string_view, 7> kTranslationEntries = {
    "train", "test", "valid", "eval", "configuration.yaml", "dictionary.txt", kTranslationMarker};

const char* const kAsk = ": give a new or empty folder";

struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_translation_entry(const std::string& name) {
    return std::find(kTranslationEntries.begin(), kTranslationEntries.end(), name) != kTranslationEntries.end();
}

// ".NAME" + tag, or for a name too long for that to fit with a suffix in one file name, its
// first bytes, "~" and a digest of the whole, with the tag ending in "=": no short name's prefix
// is ever one of these.
std::string name_prefix(std::string_view name, std::string_view tag) {
    std::string prefix(".");
    if (1 + name.size() + tag.size() + kSuffixLength <= fs::kNameMax) return prefix.append(name).append(tag);
    std::string long_tag(tag);
    long_tag.back() = '=';
    return fs::hashed_hidden_name(name, long_tag, fs::kNameMax - kSuffixLength);
}

// Whether `name` is the prefix and a suffix of the characters this file draws from, of its length.
bool has_prefix(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of(kSuffixCharacters, prefix.size()) == std::string::npos;
}

// The prefix and a random suffix; seeded at each call, so processes forked from one never
// draw the same names.
std::string fresh_name(const std::string& prefix) {
    std::random_device device;
    std::mt19937_64 random(static_cast<std::mt19937_64::result_type>(device()) << 32 ^ device());
    std::uniform_int_distribution<size_t> pick(0, kSuffixCharacters.size() - 1);
    std::string name = prefix;
    for (size_t i = 0; i < kSuffixLength; ++i) name += kSuffixCharacters[pick(random)];
    return name;
}

// A real folder (never a link) in the folder at `dir`; -1 when there is none (any more).
int open_folder_at(int dir, const std::string& name) {
    return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Tries the lock of the folder open at `fd`: false while another process holds it. Any other
// failure (no flock on this file system) is an error: nothing may pass for unheld then.
bool try_lock(int fd, const std::string& shown) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        fs::throw_errno(shown);
    }
    return true;
}

bool is_regular_at(int dir, const std::string& name) {
    struct stat info {};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// The output as the kernel reads it: its parent folder, physically, and the entry's name there
// (empty for the root). "NAME/" names the entry NAME: a link there is the link itself.
struct Place {
    std::string parent;
    std::string name;
    std::string path() const { return name.empty() ? parent : fs::join(parent, name); }
};

Place locate(const std::string& output) {
    if (output.empty()) fs::throw_error(ENOENT, output);
    std::string_view text = output;
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    size_t slash = text.rfind('/');
    std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
    if (name != "." && name != ".." && !name.empty()) {
        std::string parent(slash == std::string_view::npos ? std::string_view(".")
                           : slash == 0                    ? std::string_view("/")
                                                           : text.substr(0, slash));
        return {physical_path(parent), name};
    }
    // "." and ".." name no entry of their own: the folder they lead to is the output.
    std::string whole = physical_path(output);
    if (whole == "/") return {"/", ""};
    size_t last = whole.rfind('/');
    return {last == 0 ? "/" : whole.substr(0, last), whole.substr(last + 1)};
}

// Whether the folder `name` in the folder at `dir` is the root of a mount: a rename can
// neither move nor replace it.
bool is_mount_point(int dir, const std::string& name) {
    struct statx entry {}, parent {};
    unsigned mask = STATX_TYPE | STATX_INO | STATX_MNT_ID;
    if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, mask, &entry) != 0) return false;
    if (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (::statx(dir, "", AT_EMPTY_PATH, mask, &parent) != 0) return false;
    if (entry.stx_mask & parent.stx_mask & STATX_MNT_ID) return entry.stx_mnt_id != parent.stx_mnt_id;
    // Older kernels: another device (a btrfs subvolume would pass for a mount here).
    return entry.stx_dev_major != parent.stx_dev_major || entry.stx_dev_minor != parent.stx_dev_minor;
}

// check_output on the entry `place.name` of the parent open at `dir` (-1: no parent yet).
OutputCheck check_entry(int dir, const Place& place, const std::string& given, bool owned) {
    if (place.name.empty())
        return {OutputState::refused,
                "the output folder " + given + " is or holds the current folder, which it would replace" + kAsk};
    if (dir < 0) return {OutputState::missing, {}};
    struct stat info {};
    if (::fstatat(dir, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {OutputState::missing, {}};
        fs::throw_errno(given);
    }
    if (S_ISLNK(info.st_mode)) return {OutputState::refused, "the output " + given + " is a symbolic link" + kAsk};
    if (!S_ISDIR(info.st_mode)) return {OutputState::refused, "the output " + given + " is not a folder" + kAsk};
    std::string path = place.path();
    std::unique_ptr<char, decltype(&::free)> working(::getcwd(nullptr, 0), &::free);
    if (working && (working.get() == path || std::string_view(working.get()).rfind(path + "/", 0) == 0))
        return {OutputState::refused,
                "the output folder " + given + " is or holds the current folder, which it would replace" + kAsk};
    if (is_mount_point(dir, place.name))
        return {OutputState::refused, "the output folder " + given +
                                          " is a mount point, which a translation cannot replace: give a new folder "
                                          "inside it"};
    Fd folder(open_folder_at(dir, place.name));
    if (folder.fd < 0) fs::throw_errno(given);
    std::vector<std::string> names = fs::list_names_at(folder.fd, given);
    if (names.empty()) return {OutputState::empty, {}};
    if (owned) return {OutputState::translation, {}};
    bool marked = is_regular_at(folder.fd, std::string(kTranslationMarker));
    if (marked && std::all_of(names.begin(), names.end(), is_translation_entry)) return {OutputState::translation, {}};
    return {OutputState::refused,
            "the output folder " + given + " holds files that are not an earlier translation" + kAsk};
}

// The parent folder, opened once; -1 when it does not exist yet.
int open_parent(const Place& place, const std::string& given) {
    int fd = ::open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) fs::throw_errno(given);
    return fd;
}

// A new, empty folder at a fresh name of `prefix` in the folder at `dir`, locked by this
// process: its name and the lock's descriptor.
std::pair<std::string, int> make_staging(int dir, const std::string& parent, const std::string& prefix) {
    for (int tries = 0;; ++tries) {
        std::string name = fresh_name(prefix);
        std::string shown = fs::join(parent, name);
        if (::mkdirat(dir, name.c_str(), 0777) != 0) {
            if (errno == EEXIST && tries < kTries) continue;
            fs::throw_errno(shown);
        }
        Fd folder(open_folder_at(dir, name));
        // Another run clearing leftovers may take the new folder for one before it is locked:
        // it removes it under its own lock, and then this one finds it gone, or still held.
        if (folder.fd < 0) {
            if (errno == ENOENT && tries < kTries) continue;
            fs::throw_errno(shown);
        }
        struct stat info {};
        if (try_lock(folder.fd, shown) && ::fstat(folder.fd, &info) == 0 && info.st_nlink > 0)
            return {name, std::exchange(folder.fd, -1)};
        if (tries >= kTries) fs::throw_error(EAGAIN, shown);
    }
}

}  // namespace

void check_translation_input(const std::string& input, std::string_view format) {
    struct stat info {};
    if (::stat(input.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw TranslationRefused("the input folder " + input + " does not exist");
        fs::throw_errno(input);
    }
    if (!S_ISDIR(info.st_mode)) throw TranslationRefused("the input " + input + " is not a folder");
    if (format != "yolo_darknet") return;
    std::vector<std::string> missing;
    if (!fs::is_file(fs::join(input, "manifest.json"))) missing.push_back("manifest.json");
    for (const char* split : {"train", "test", "valid"}) {
        std::string images = std::string(split) + "/images";
        if (!fs::is_folder(fs::join(input, images))) missing.push_back(images);
    }
    if (missing.empty()) return;
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i)
        list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    throw TranslationRefused("the input folder " + input + " is not laid out as a dataset: it has no " + list);
}

void check_translation_folders(const std::string& input, const std::string& output) {
    if (same_or_inside(output, input) || same_or_inside(input, output))
        throw TranslationRefused("the output folder " + output + " must lie outside the input folder " + input +
                                 " and may not hold it");
}

OutputCheck check_output(const std::string& output) {
    Place place = locate(output);
    Fd parent(place.name.empty() ? -1 : open_parent(place, output));
    return check_entry(parent.fd, place, output, false);
}

std::string staging_prefix(std::string_view name) { return name_prefix(name, kStagingTag); }

StagedTranslation::StagedTranslation(const std::string& output, StagingOptions options)
    : given_(output), options_(std::move(options)) {
    Place place = locate(output);
    parent_ = place.parent;
    name_ = place.name;
    if (!name_.empty()) parent_fd_ = open_parent(place, given_);
    try {
        prepare();
    } catch (...) {
        if (parent_fd_ >= 0) ::close(parent_fd_);
        throw;
    }
}

// The checks, the recovery, the clearing and the new staging folder, on the parent opened once.
void StagedTranslation::prepare() {
    Place place{parent_, name_};
    OutputCheck check = check_entry(parent_fd_, place, given_, options_.owned);
    if (check.state == OutputState::refused) throw TranslationRefused(check.refusal);
    if (parent_fd_ < 0) {
        fs::create_folders(parent_);
        parent_fd_ = open_parent(place, given_);
        if (parent_fd_ < 0) fs::throw_errno(parent_);
    }
    std::string staging_prefix = name_prefix(name_, kStagingTag), aside_prefix = name_prefix(name_, kAsideTag);
    std::vector<std::string> names = fs::list_names_at(parent_fd_, parent_);
    // A killed commit without the exchange may have left the earlier output aside and nothing in
    // its place: it goes back, the one copy of the earlier translation. An aside without its
    // marker is one whose removal had begun.
    if (check.state == OutputState::missing) {
        for (const std::string& name : names) {
            if (!has_prefix(name, aside_prefix)) continue;
            std::string shown = fs::join(parent_, name);
            Fd aside(open_folder_at(parent_fd_, name));
            if (aside.fd < 0 || !try_lock(aside.fd, shown)) continue;
            if (!is_regular_at(aside.fd, std::string(kTranslationMarker))) continue;
            check_os(::renameat(parent_fd_, name.c_str(), parent_fd_, name_.c_str()), shown, place.path());
            break;
        }
    }
    // What killed runs left: staging folders, and earlier outputs aside whose place the new
    // translation took. A running translation holds its own.
    struct stat info {};
    bool missing = ::fstatat(parent_fd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    for (const std::string& name : names) {
        bool aside = has_prefix(name, aside_prefix);
        if (!aside && !has_prefix(name, staging_prefix)) continue;
        std::string shown = fs::join(parent_, name);
        Fd folder(open_folder_at(parent_fd_, name));
        if (folder.fd < 0 || !try_lock(folder.fd, shown)) continue;
        if (aside) {
            // An earlier output with nothing in its place (one that could not be put back) stays.
            if (missing && is_regular_at(folder.fd, std::string(kTranslationMarker))) continue;
            ::unlinkat(folder.fd, std::string(kTranslationMarker).c_str(), 0);
        }
        remove_entry(name);
    }
    std::tie(staging_name_, lock_) = make_staging(parent_fd_, parent_, staging_prefix);
    staging_ = fs::join(parent_, staging_name_);
}

StagedTranslation::~StagedTranslation() {
    if (!committed_ && !staging_name_.empty()) remove_entry(staging_name_);
    if (lock_ >= 0) ::close(lock_);
    if (parent_fd_ >= 0) ::close(parent_fd_);
}

void StagedTranslation::remove_entry(const std::string& name) noexcept {
    try {
        fs::remove_tree_at(parent_fd_, name, fs::join(parent_, name));
    } catch (...) {
        // A staging name: the next run into the same output clears it.
    }
}

void StagedTranslation::commit(std::string_view format) {
    fs::write_text_file(fs::join(staging_, std::string(kTranslationMarker)), std::string(format) + "\n");
    // The output may have changed while the translation ran.
    Place place{parent_, name_};
    OutputCheck check = check_entry(parent_fd_, place, given_, options_.owned);
    if (check.state == OutputState::refused) throw TranslationRefused(check.refusal);
    if (check.state != OutputState::translation) {
        // Nothing there, or an empty folder, which a rename replaces.
        check_os(::renameat(parent_fd_, staging_name_.c_str(), parent_fd_, name_.c_str()), staging_, place.path());
        committed_ = true;
        return;
    }
    // The two folders trade places in one step; the earlier output then sits at the staging name.
    if (!options_.exchange ||
        ::renameat2(parent_fd_, staging_name_.c_str(), parent_fd_, name_.c_str(), RENAME_EXCHANGE) != 0) {
        if (options_.exchange && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            fs::throw_errno(staging_, place.path());
        return replace_without_exchange();
    }
    committed_ = true;
    remove_entry(staging_name_);
}

// No exchange on this file system: the earlier output moves aside first, locked, and comes
// back if the new one cannot take its place. A run killed in between finds it aside with no
// output in its place and puts it back.
void StagedTranslation::replace_without_exchange() {
    auto step = [this](std::string_view name) {
        if (options_.after_step) options_.after_step(name);
    };
    std::string output = fs::join(parent_, name_);
    Fd earlier(open_folder_at(parent_fd_, name_));
    if (earlier.fd < 0) fs::throw_errno(output);
    // Another run's commit into the same output may hold it: wait for it, then look again.
    if (::flock(earlier.fd, LOCK_EX) != 0) fs::throw_errno(output);
    struct stat locked {}, now {};
    if (::fstat(earlier.fd, &locked) != 0) fs::throw_errno(output);
    if (::fstatat(parent_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != locked.st_ino ||
        now.st_dev != locked.st_dev)
        fs::throw_error(EAGAIN, output);  // another translation replaced it meanwhile
    step("locked");
    // The earlier output is renamed onto an empty folder at a fresh name: a rename never
    // replaces anything else.
    std::string aside_prefix = name_prefix(name_, kAsideTag), aside;
    for (int tries = 0;; ++tries) {
        aside = fresh_name(aside_prefix);
        if (::mkdirat(parent_fd_, aside.c_str(), 0777) == 0) break;
        if (errno != EEXIST || tries >= kTries) fs::throw_errno(fs::join(parent_, aside));
    }
    step("placeholder");
    if (::renameat(parent_fd_, name_.c_str(), parent_fd_, aside.c_str()) != 0) {
        int error = errno;
        ::unlinkat(parent_fd_, aside.c_str(), AT_REMOVEDIR);
        fs::throw_error(error, output, fs::join(parent_, aside));
    }
    step("aside");
    if (::renameat(parent_fd_, staging_name_.c_str(), parent_fd_, name_.c_str()) != 0) {
        int error = errno;
        ::renameat(parent_fd_, aside.c_str(), parent_fd_, name_.c_str());
        fs::throw_error(error, staging_, output);
    }
    committed_ = true;
    step("replaced");
    // Unmarked first: an aside without its marker is never put back.
    ::unlinkat(earlier.fd, std::string(kTranslationMarker).c_str(), 0);
    step("unmarked");
    remove_entry(aside);
    step("removed");
}

}  // namespace orvex::dataset
