#include "core/dataset/pull_run.hpp"

#include "core/dataset/paths.hpp"
#include "core/fs/files.hpp"
#include "core/host/paths.hpp"

#include <unistd.h>


namespace orvex::dataset {

std::string ManifestTries::exhausted(std::string_view dataset, long max_tries) const {
    std::string text = "couldn't ";
    text.append(action).append(" the manifest of the ").append(dataset).append(" dataset").append(source);
    return text + " after " + std::to_string(max_tries) + " tries";
}

CopyManifests::CopyManifests(const std::string& dataset_path)
    : manifest(host::join_paths({dataset_path, "manifest.json"})),
      earlier(host::join_paths({dataset_path, "old_manifest.json"})),
      partial(fs::temporary_path(manifest, kPartialSuffix)) {}

EarlierManifest earlier_manifest(bool earlier_exists, bool manifest_exists) {
    if (earlier_exists) return EarlierManifest::leftover;
    return manifest_exists ? EarlierManifest::set_aside : EarlierManifest::none;
}

std::optional<ManifestRecords> read_earlier_manifest(const std::string& path) {
    try {
        return ManifestRecords::read(path, ManifestRecords::Keep::etags);
    } catch (const ManifestError& error) {
        if (error.kind != ManifestError::Kind::unreadable) throw;
    }
    return std::nullopt;
}

std::string earlier_unreadable_line(std::string_view path) {
    return "couldn't read the earlier manifest " + std::string(path) + ": every file is fetched again";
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

PullReport pull_report(std::string_view dataset, std::string_view elapsed, const PullPlan& plan) {
    PullReport report;
    report.headline = std::string(dataset) + " dataset pulled successfully in " +
                      std::string(elapsed.empty() ? "less than a second" : elapsed) + ":";
    report.counts = {std::to_string(plan.new_count) + " new", std::to_string(plan.deleted_count) + " deleted",
                     std::to_string(plan.modified_count) + " modified"};
    return report;
}

}  // namespace orvex::dataset
