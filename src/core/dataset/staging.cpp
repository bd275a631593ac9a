#include "core/dataset/staging.hpp"

#include "core/common/os_error.hpp"
#include "core/dataset/paths.hpp"
#include "core/fs/files.hpp"
#include "core/fs/text.hpp"
#include "core/host/paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <tuple>
#include <vector>

namespace orvex::dataset {
namespace {

constexpr std::string_view kStagingTag = ".orvex-staging-";
constexpr size_t kSuffixLength = 8;
constexpr std::string_view kSuffixCharacters = "abcdefghijklmnopqrstuvwxyz0123456789";

// Every top-level entry either layout writes, and the marker.
constexpr std::array<std::string_view, 7> kTranslationEntries = {
    "train", "test", "valid", "eval", "configuration.yaml", "dictionary.txt", kTranslationMarker};

const char* const kAsk = ": give a new or empty folder";

bool is_translation_entry(const std::string& name) {
    return std::find(kTranslationEntries.begin(), kTranslationEntries.end(), name) != kTranslationEntries.end();
}

bool is_regular(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string parent_of(const std::string& absolute) {
    size_t slash = absolute.rfind('/');
    return slash == 0 ? "/" : absolute.substr(0, slash);
}

std::string base_of(const std::string& absolute) { return absolute.substr(absolute.rfind('/') + 1); }

// Whether `name` is a staging folder name of the output named `base`: the prefix and a suffix
// of the characters this file draws from, of its length.
bool is_staging_name(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of(kSuffixCharacters, prefix.size()) == std::string::npos;
}

// A folder opened to hold its lock; -1 when it is no real folder (any more).
int open_folder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A new, empty folder at a fresh staging name in `parent`, locked by this process: its path
// and the lock's descriptor.
std::pair<std::string, int> make_staging(const std::string& parent, const std::string& prefix) {
    std::random_device device;
    std::mt19937_64 random(static_cast<std::mt19937_64::result_type>(device()) << 32 ^ device());
    std::uniform_int_distribution<size_t> pick(0, kSuffixCharacters.size() - 1);
    for (int tries = 0;; ++tries) {
        std::string path = fs::join(parent, prefix);
        for (size_t i = 0; i < kSuffixLength; ++i) path += kSuffixCharacters[pick(random)];
        if (::mkdir(path.c_str(), 0777) != 0) {
            if (errno == EEXIST && tries < 100) continue;
            fs::throw_errno(path);
        }
        int fd = open_folder(path);
        if (fd < 0) {
            if (tries < 100) continue;
            fs::throw_errno(path);
        }
        // Another run clearing leftovers may have taken the new folder for one before the lock:
        // it removes it under its own lock, and then this one sees it gone.
        struct stat info {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return {path, fd};
        ::close(fd);
        if (tries >= 100) fs::throw_error(EAGAIN, path);
    }
}

// Removes the staging folders beside the output that no running translation holds.
void clear_leftovers(const std::string& parent, const std::string& prefix) {
    std::vector<std::string> names;
    try {
        names = fs::list_names(parent);
    } catch (const OsError&) {
        return;  // no parent yet: nothing left there
    }
    for (const std::string& name : names) {
        if (!is_staging_name(name, prefix)) continue;
        std::string path = fs::join(parent, name);
        int fd = open_folder(path);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            try {
                fs::remove_tree(path);
            } catch (...) {
                // Tried again by the next run.
            }
        }
        ::close(fd);
    }
}

void remove_quietly(const std::string& path) {
    try {
        fs::remove_tree(path);
    } catch (...) {
        // A staging name: the next run into the same output clears it.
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
    // The entry the rename replaces: "link/" would follow the link, "link" names it.
    std::string absolute = host::absolute_path(output);
    struct stat info {};
    if (::lstat(absolute.c_str(), &info) != 0) {
        if (errno == ENOENT) return {OutputState::missing, {}};
        fs::throw_errno(output);
    }
    if (S_ISLNK(info.st_mode)) return {OutputState::refused, "the output " + output + " is a symbolic link" + kAsk};
    if (!S_ISDIR(info.st_mode)) return {OutputState::refused, "the output " + output + " is not a folder" + kAsk};
    char* working = ::getcwd(nullptr, 0);
    bool holds_working = absolute == "/" || (working && same_or_inside(working, absolute));
    ::free(working);
    if (holds_working)
        return {OutputState::refused,
                "the output folder " + output + " is or holds the current folder, which it would replace" + kAsk};
    std::vector<std::string> names = fs::list_names(output);
    if (names.empty()) return {OutputState::empty, {}};
    bool marked = is_regular(fs::join(output, std::string(kTranslationMarker)));
    if (marked && std::all_of(names.begin(), names.end(), is_translation_entry))
        return {OutputState::translation, {}};
    return {OutputState::refused,
            "the output folder " + output + " holds files that are not an earlier translation" + kAsk};
}

std::string staging_prefix(std::string_view name) {
    std::string prefix(".");
    prefix.append(name).append(kStagingTag);
    return prefix;
}

StagedTranslation::StagedTranslation(const std::string& output) : given_(output) {
    OutputCheck check = check_output(output);
    if (check.state == OutputState::refused) throw TranslationRefused(check.refusal);
    output_ = host::absolute_path(output);
    parent_ = parent_of(output_);
    std::string prefix = staging_prefix(base_of(output_));
    clear_leftovers(parent_, prefix);
    fs::create_folders(parent_);
    std::tie(staging_, lock_) = make_staging(parent_, prefix);
}

StagedTranslation::~StagedTranslation() {
    if (!committed_ && !staging_.empty()) remove_quietly(staging_);
    if (lock_ >= 0) ::close(lock_);
}

void StagedTranslation::commit(std::string_view format) {
    fs::write_text_file(fs::join(staging_, std::string(kTranslationMarker)), std::string(format) + "\n");
    // The output may have changed while the translation ran.
    OutputCheck check = check_output(given_);
    if (check.state == OutputState::refused) throw TranslationRefused(check.refusal);
    if (check.state != OutputState::translation) {
        // Nothing there, or an empty folder, which a rename replaces.
        check_os(::rename(staging_.c_str(), output_.c_str()), staging_, output_);
        committed_ = true;
        return;
    }
    // The two folders trade places in one step; the earlier output then sits at the staging name.
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, output_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fs::throw_errno(staging_, output_);
        // No exchange on this file system: the earlier output moves aside to a second staging
        // name first (an empty folder a rename replaces), and comes back if the new one cannot
        // take its place.
        auto [aside, fd] = make_staging(parent_, staging_prefix(base_of(output_)));
        ::close(fd);
        if (::rename(output_.c_str(), aside.c_str()) != 0) {
            int error = errno;
            remove_quietly(aside);
            fs::throw_error(error, output_, aside);
        }
        if (::rename(staging_.c_str(), output_.c_str()) != 0) {
            int error = errno;
            ::rename(aside.c_str(), output_.c_str());
            fs::throw_error(error, staging_, output_);
        }
        staging_ = aside;
    }
    committed_ = true;
    remove_quietly(staging_);
}

}  // namespace orvex::dataset
