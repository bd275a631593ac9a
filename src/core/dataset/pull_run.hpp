// One pull of a dataset into its pulled copy, as far as it needs no interpreter: how the
// manifest is tried, which file describes the copy when the pull starts, what a killed pull
// left behind, and the report. The plan and the downloads: pull.hpp. The module wires these to
// the event loop, the platform and the package's file operations.
#pragma once

#include "core/common/file_lock.hpp"
#include "core/dataset/pull.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::dataset {

// One of the two manifest loops: a failed try is told with failure_line() and followed by a
// pause; after `max_tries` failures the pull ends with exhausted(), and at once with ended() on
// a cause that waiting cannot clear.
struct ManifestTries {
    std::string_view failure;  // what failed, in failure_line()
    std::string_view action;   // what could not be done, in exhausted() and ended()
    std::string_view source;   // ... and from where
    double pause_seconds;

    // "<failure>. Trying again...", with " (<cause>)" after the failure when a cause is given
    // (from the second failure on).
    std::string failure_line(std::string_view cause = {}) const;
    std::string exhausted(std::string_view dataset, long max_tries) const;
    // `address`: where the manifest was asked for, when the source does not say it already.
    std::string ended(std::string_view dataset, std::string_view address, std::string_view cause) const;
};
// Asking the platform for the manifest's address.
inline constexpr ManifestTries kManifestUrlTries{"manifest creation error", "get", " from the platform", 1};
// Downloading the manifest from that address.
inline constexpr ManifestTries kManifestDownloadTries{"dataset manifest download error", "download", "", 1};

// The files of a pulled copy that say what it holds (their names are kCopyNames).
struct CopyManifests {
    explicit CopyManifests(const std::string& dataset_path);
    std::string folder;
    std::string manifest;  // manifest.json: the manifest of the last complete pull
    std::string earlier;   // old_manifest.json: that manifest, set aside while a pull runs
    std::string partial;   // the new manifest, until every file it lists is in place
    std::string in_flux;   // the keys a pull may be changing, while it may be changing them
    std::string lock;      // locked by the pull that runs in the copy
};

// What describes the copy when a pull starts. A manifest.json is only ever put in place by a
// complete pull. Without an in-flux record, it describes the copy (a pull that ended before
// removing old_manifest.json leaves that behind: it goes), and is set aside under the earlier
// name; else a leftover old_manifest.json does (a pull that stopped before changing any file).
// With an in-flux record, a leftover old_manifest.json comes first (the manifest.json of a pull
// that ended before removing the record is complete, but the earlier one with the record's
// keys distrusted describes the copy as well). Neither: every file of the new manifest is new.
enum class EarlierManifest { none, leftover, set_aside };
struct EarlierChoice {
    EarlierManifest earlier;
    bool remove_manifest = false;  // manifest.json goes first
    bool remove_earlier = false;   // old_manifest.json goes first
};
EarlierChoice earlier_manifest(bool earlier_exists, bool manifest_exists, bool in_flux);

// The earlier manifest's records (its URLs are not kept). One that cannot be read or that is
// of the wrong shape (no "files", a record that is no object or has no etag, a key that names
// no file) is damaged and counts as none (nullopt): every file of the new manifest is then
// fetched again, and the pull still completes; earlier_unreadable_line() tells it.
std::optional<ManifestRecords> read_earlier_manifest(const std::string& path);
std::string earlier_unreadable_line(std::string_view path);

// The in-flux record: written (whole, and on disk) before a pull changes any file of the copy,
// removed once its manifest.json is in place. It lists the keys the pull may change; a pull
// that finds it trusts the earlier manifest for no key of it. A record that cannot be read
// distrusts every key (KeySet::all). nullopt: there is none.
std::optional<KeySet> read_in_flux(const std::string& path);
void write_in_flux(const std::string& path, const std::string& keys);

// Puts the new manifest in place once every file it lists is: the copy's file system is
// synchronised first (the files and the manifest are on disk before the name says so), then
// the rename is made durable before the in-flux record and the earlier manifest go.
void complete_copy(const CopyManifests& copy);

// The lock of one copy (on its lock file), held while a pull runs in it.
using CopyLock = FileLock;
std::string copy_busy_line(std::string_view dataset, std::string_view folder);

// A killed pull leaves its manifest under the partial name (`stale_manifest`), and the partial
// files of the downloads it had running. Before the next pull fetches its own manifest onto
// that name, the partial files of every key it lists are removed: nothing trusts them, and a
// key that left the dataset meanwhile would leave its partial file behind for good. Keys that
// would lead out of the copy are skipped; a partial name that is itself one of the keys stays.
// A stale manifest that cannot be read names no partial files (its pull fetched none).
void remove_stale_partials(const std::string& dataset_path, const std::string& stale_manifest);

// The summary of a complete pull: its headline (told through the log) and the count lines.
// `elapsed` is the wording of the pull's duration, empty for less than a second.
struct PullReport {
    std::string headline;
    std::vector<std::string> counts;
};
PullReport pull_report(std::string_view dataset, std::string_view elapsed, const PullPlan& plan);

}  // namespace orvex::dataset
