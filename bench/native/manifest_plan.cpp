// Reads an earlier and a new manifest into records, compares them and plans the pull into a
// dataset folder, as a pull does before its downloads; prints the seconds of each step, the
// records' bytes and the plan's counts as one JSON line.
//
//     manifest_plan OLD|- NEW FOLDER
#include "core/dataset/pull.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

using namespace orvex::dataset;

namespace {

// The process's own peak resident memory in KiB (a parent's figure for its child can include
// what the parent held when it forked).
long peak_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: manifest_plan OLD|- NEW FOLDER\n");
        return 2;
    }
    std::string old_path = argv[1], new_path = argv[2], folder = argv[3];
    try {
        auto start = std::chrono::steady_clock::now();
        std::optional<ManifestRecords> old;
        if (old_path != "-") old = ManifestRecords::read(old_path, ManifestRecords::Keep::etags);
        double read_old = seconds_since(start);
        start = std::chrono::steady_clock::now();
        ManifestRecords now = ManifestRecords::read(new_path);
        double read_new = seconds_since(start);
        start = std::chrono::steady_clock::now();
        ManifestComparison comparison = compare_manifests(old ? &*old : nullptr, now);
        double compare = seconds_since(start);
        start = std::chrono::steady_clock::now();
        PullPlan plan = prepare_pull(folder, old ? &*old : nullptr, now, comparison);
        double planned = seconds_since(start);
        auto count = [&](uint8_t state) { return size_t(std::count(comparison.state.begin(), comparison.state.end(), state)); };
        std::printf("{\"records\": %zu, \"old_records\": %zu, \"read_old\": %.4f, \"read_new\": %.4f, "
                    "\"compare\": %.4f, \"plan\": %.4f, \"old_bytes\": %zu, \"new_bytes\": %zu, "
                    "\"comparison_bytes\": %zu, \"downloads\": %zu, \"new\": %lld, \"deleted\": %lld, "
                    "\"modified\": %lld, \"changed\": %zu, \"same\": %zu, \"gone\": %zu, \"peak_kib\": %ld}\n",
                    now.size(), old ? old->size() : 0, read_old, read_new, compare, planned,
                    old ? old->memory_bytes() : 0, now.memory_bytes(),
                    comparison.state.capacity() + comparison.gone.capacity() * sizeof(uint32_t),
                    plan.downloads.size(), plan.new_count, plan.deleted_count, plan.modified_count,
                    count(ManifestComparison::changed), count(ManifestComparison::same), comparison.gone.size(), peak_kib());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "manifest_plan: %s\n", error.what());
        return 1;
    }
    return 0;
}
