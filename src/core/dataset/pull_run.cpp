#include "core/dataset/pull_run.hpp"

#include "core/dataset/paths.hpp"
#include "core/fs/files.hpp"
#include "core/host/paths.hpp"

#include <unistd.h>

#include <unordered_set>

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

std::string earlier_unreadable_line(std::string_view path) {
    return "couldn't read the earlier manifest " + std::string(path) + ": every file is fetched again";
}

void remove_stale_partials(const std::string& dataset_path, const std::vector<std::string>& keys) {
    std::unordered_set<std::string_view> listed(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        std::string partial_key = fs::temporary_path(key, kPartialSuffix);
        if (listed.count(partial_key)) continue;
        std::vector<std::string> segments;
        try {
            segments = key_segments(partial_key);
        } catch (const PathRefused&) {
            continue;
        }
        ::unlink(key_path(dataset_path, segments).c_str());  // most are not there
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
