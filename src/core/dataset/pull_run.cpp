/*
 * Works out which manifest describes a copy before a pull, records the keys the pull may change,
 * and switches the copy to its new manifest at the end. The state lives in the files CopyManifests
 * names, so a later process can carry on from what a killed one left. Order matters: write_in_flux
 * has to return before a file of the copy changes, and complete_copy drops that record only after
 * the new manifest is in place. Unreadable manifests and records lower the trust in the copy
 * instead of stopping the pull, while failed writes and syncs throw OsError.
 */
#include "core/dataset/pull_run.hpp"

#include "core/common/durable.hpp"
#include "core/dataset/paths.hpp"
#include "core/fs/files.hpp"
#include "core/host/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>


namespace orvex::dataset {

namespace {

// `source` brings its own leading space, so an empty one leaves no gap: kManifestUrlTries with
// "birds" gives "couldn't get the manifest of the birds dataset from the platform".
std::string manifest_of(const ManifestTries& tries, std::string_view dataset) {
    std::string text = "couldn't ";
    text.append(tries.action).append(" the manifest of the ").append(dataset).append(" dataset").append(tries.source);
    return text;
}

}  // namespace

std::string ManifestTries::failure_line(std::string_view cause) const {
    std::string line(failure);
    if (!cause.empty()) line.append(" (").append(cause).append(")");
    return line + ". Trying again...";
}

std::string ManifestTries::exhausted(std::string_view dataset, long max_tries) const {
    return manifest_of(*this, dataset) + " after " + std::to_string(max_tries) + " tries";
}

std::string ManifestTries::ended(std::string_view dataset, std::string_view address, std::string_view cause) const {
    std::string text = manifest_of(*this, dataset);
    if (!address.empty()) text.append(" from ").append(address);
    return text + ": " + std::string(cause);
}

// Members initialise in the order the struct declares them: `manifest` has to stay declared before
// `partial`, which is built from it.
CopyManifests::CopyManifests(const std::string& dataset_path)
    : folder(dataset_path), manifest(host::join_paths({dataset_path, "manifest.json"})),
      earlier(host::join_paths({dataset_path, "old_manifest.json"})),
      partial(fs::temporary_path(manifest, kPartialSuffix)), in_flux(host::join_paths({dataset_path, ".pull-in-flux"})),
      lock(host::join_paths({dataset_path, ".pull.lock"})) {}

EarlierChoice earlier_manifest(bool earlier_exists, bool manifest_exists, bool in_flux) {
    using E = EarlierManifest;
    // With both manifests and a record, the old one wins and manifest.json is to go; with the old
    // one alone there is nothing to remove.
    if (earlier_exists && (in_flux || !manifest_exists)) return {E::leftover, manifest_exists, false};
    // Both files can exist here only without a record, and then the old one has to make room for
    // the name manifest.json is set aside under.
    if (manifest_exists) return {E::set_aside, false, earlier_exists};
    return {E::none};
}

std::optional<ManifestRecords> read_earlier_manifest(const std::string& path) {
    try {
        ManifestRecords records = ManifestRecords::read(path, ManifestRecords::Keep::etags);
        if (earlier_fault(records).empty()) return records;
    } catch (const ManifestError&) {
    }
    return std::nullopt;
}

std::string earlier_unreadable_line(std::string_view path) {
    return "couldn't read the earlier manifest " + std::string(path) + ": every file is fetched again";
}

namespace {

constexpr std::string_view kInFluxHeader = "orvex pull in flux 1\n";

}  // namespace

std::optional<KeySet> read_in_flux(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a record that does not exist means no key is in doubt; any other failure to open it
    // ends in distrust of every key below.
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    std::string text;
    bool read_whole = fd >= 0;
    if (fd >= 0) {
        char buffer[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read_whole = false;
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        ::close(fd);
    }
    // A header alone is a valid record of no keys. Otherwise the last byte has to be NUL:
    // "a.jpg\0b.jpg\0" after the header passes, while a text cut to "a.jpg\0b.j" distrusts every
    // key.
    if (!read_whole || text.compare(0, kInFluxHeader.size(), kInFluxHeader) != 0 ||
        (text.size() > kInFluxHeader.size() && text.back() != '\0')) {
        KeySet every;
        every.all = true;
        return every;
    }
    return KeySet(text.substr(kInFluxHeader.size()));
}

// `keys` must be empty or end in NUL, or read_in_flux will distrust every key.
void write_in_flux(const std::string& path, const std::string& keys) {
    std::string temporary = fs::temporary_path(path, kPartialSuffix);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw OsError(errno, temporary);
    for (std::string_view part : {kInFluxHeader, std::string_view(keys)}) {
        while (!part.empty()) {
            ssize_t n = ::write(fd, part.data(), part.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, since close and unlink may overwrite errno.
                int code = errno;
                ::close(fd);
                ::unlink(temporary.c_str());
                throw OsError(code, temporary);
            }
            // A write may take only part of the bytes; the loop goes on with the rest.
            part.remove_prefix(size_t(n));
        }
    }
    int synced = ::fsync(fd), code = errno;
    ::close(fd);
    if (synced != 0) throw OsError(code, temporary);
    // Renamed only after the fsync, so the record's own name never stands for half-written
    // content.
    fs::rename_entry(temporary, path);
    sync_path(path.substr(0, path.rfind('/')));
}

void complete_copy(const CopyManifests& copy) {
    int fd = ::open(copy.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw OsError(errno, copy.folder);
    // One call for every file of the pull. Their write-back started as each was complete
    // (fs::WriteBack), so little is left to write. It writes what other programs left unwritten
    // on this file system too, but an fdatasync of each file costs more still: a flush of the
    // disk's cache per file (tens of microseconds each, even a few at once), seconds for a
    // million small files.
    if (::syncfs(fd) != 0) {
        int code = errno;
        ::close(fd);
        throw OsError(code, copy.folder);
    }
    ::close(fd);
    fs::rename_entry(copy.partial, copy.manifest);
    sync_path(copy.folder);
    // The record goes first: a kill between the two leaves both manifests without a record, where
    // earlier_manifest picks the new manifest.json. A file that is already gone is no error, as in
    // a first pull without an earlier manifest.
    for (const std::string* path : {&copy.in_flux, &copy.earlier})
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) throw OsError(errno, *path);
}

std::string copy_busy_line(std::string_view dataset, std::string_view folder) {
    return "another pull of the " + std::string(dataset) + " dataset is running in " + std::string(folder) +
           ": waiting for it to end";
}

void remove_stale_partials(const std::string& dataset_path, const std::string& stale_manifest) {
    ManifestRecords stale;
    try {
        stale = ManifestRecords::read(stale_manifest, ManifestRecords::Keep::etags);
    } catch (const ManifestError&) {
        return;
    }
    for (size_t i = 0; i < stale.size(); ++i) {
        std::string partial_key = fs::temporary_path(std::string(stale.key(i)), kPartialSuffix);
        // For the key "a/b.jpg" the partial is "a/.b.jpg.part"; if the manifest lists that name
        // too, it is a file of the dataset.
        if (stale.find(partial_key)) continue;
        std::string partial;
        try {
            partial = fs::temporary_path(record_path(dataset_path, stale, i), kPartialSuffix);
        } catch (const std::exception&) {
            continue;  // a key that leads out of the copy, or no file name
        }
        ::unlink(partial.c_str());  // most are not there
    }
}

// Call this after finish_pull, which still adds to the deleted count.
PullReport pull_report(std::string_view dataset, std::string_view elapsed, const PullPlan& plan) {
    PullReport report;
    report.headline = std::string(dataset) + " dataset pulled successfully in " +
                      std::string(elapsed.empty() ? "less than a second" : elapsed) + ":";
    report.counts = {std::to_string(plan.new_count) + " new", std::to_string(plan.deleted_count) + " deleted",
                     std::to_string(plan.modified_count) + " modified"};
    return report;
}

}  // namespace orvex::dataset
