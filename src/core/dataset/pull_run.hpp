// One pull of a dataset into its pulled copy, as far as it needs no interpreter: how the
// manifest is tried, which file describes the copy when the pull starts, what a killed pull
// left behind, and the report. The plan and the downloads: pull.hpp. The module wires these to
// the event loop, the platform and the package's file operations.
#pragma once

#include "core/dataset/pull.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::dataset {

// One of the two manifest loops: a failed try is told with `failure_line` and followed by a
// pause; after `max_tries` failures the pull ends with exhausted().
struct ManifestTries {
    std::string_view failure_line;
    std::string_view action;  // what could not be done, in exhausted()
    std::string_view source;  // ... and from where
    double pause_seconds;

    std::string exhausted(std::string_view dataset, long max_tries) const;
};
// Asking the platform for the manifest's address.
inline constexpr ManifestTries kManifestUrlTries{"manifest creation error. Trying again...", "get",
                                                 " from the platform", 1};
// Downloading the manifest from that address.
inline constexpr ManifestTries kManifestDownloadTries{"dataset manifest download error. Trying again...",
                                                      "download", "", 1};

// The files of a pulled copy that say what it holds.
struct CopyManifests {
    explicit CopyManifests(const std::string& dataset_path);
    std::string manifest;  // manifest.json: the manifest of the last complete pull
    std::string earlier;   // old_manifest.json: that manifest, set aside while a pull runs
    std::string partial;   // the new manifest, until every file it lists is in place
};

// What describes the copy when a pull starts. A leftover old_manifest.json does, whatever else
// is there: a pull stopped after setting it aside, and a manifest.json beside it is not the
// copy's (it goes). Else manifest.json, set aside under the earlier name. Else nothing: every
// file of the new manifest is new.
enum class EarlierManifest { none, leftover, set_aside };
EarlierManifest earlier_manifest(bool earlier_exists, bool manifest_exists);

// The earlier manifest's records (its URLs are not kept). One that cannot be read counts as
// none (nullopt): every file of the new manifest is then fetched again, and the pull still
// completes; earlier_unreadable_line() tells it. Its other faults (no "files", a value of the
// wrong kind) are thrown as ManifestError.
std::optional<ManifestRecords> read_earlier_manifest(const std::string& path);
std::string earlier_unreadable_line(std::string_view path);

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
