/*
 * Lists the host's NVIDIA GPUs by running nvidia-smi and splitting its CSV output. The columns
 * asked for in gpu_query_command and the positions used in parse_gpu_csv have to change together.
 * Fields stay text until an accessor converts them, so an unreadable value throws when it is asked
 * for, not while listing.
 */
#include "core/host/gpu.hpp"

#include "core/common/os_error.hpp"

#include <charconv>
#include <sstream>
#include <stdexcept>

namespace orvex::host {

namespace {

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The whole text must be a number; from_chars skips no leading blanks, so fields have to be
// trimmed first.
template <class T>
T number(const std::string& text, const char* what) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error(std::string("unreadable GPU ") + what + ": " + text);
    return value;
}

}  // namespace

long long Gpu::id() const { return number<long long>(index, "index"); }
// A percentage becomes a fraction: "37" gives 0.37.
double Gpu::load() const { return number<double>(utilization, "utilization") / 100.0; }
long long Gpu::memory_used_mb() const { return number<long long>(memory_used, "memory"); }
long long Gpu::memory_free_mb() const { return number<long long>(memory_free, "memory"); }
long long Gpu::memory_total_mb() const { return number<long long>(memory_total, "memory"); }
long long Gpu::temperature_c() const { return number<long long>(temperature, "temperature"); }

// "nounits" leaves bare digits, which number() needs.
std::vector<std::string> gpu_query_command() {
    // The name comes last: it is the one field that may itself hold commas.
    return {"nvidia-smi",
            "--query-gpu=index,uuid,utilization.gpu,memory.total,memory.used,memory.free,temperature.gpu,name",
            "--format=csv,noheader,nounits"};
}

std::vector<Gpu> parse_gpu_csv(const std::string& text) {
    std::vector<Gpu> gpus;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (trim(line).empty()) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        // The first seven fields end at a comma; whatever follows the seventh is the name, commas
        // included.
        while (fields.size() < 7) {
            size_t comma = line.find(',', start);
            if (comma == std::string::npos) throw std::runtime_error("incomplete GPU line: " + line);
            fields.push_back(trim(line.substr(start, comma - start)));
            start = comma + 1;
        }
        fields.push_back(trim(line.substr(start)));
        gpus.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]});
    }
    return gpus;
}

std::vector<Gpu> list_gpus(const Tick& tick) {
    Captured result;
    try {
        result = capture_program(gpu_query_command(), tick);
    } catch (const OsError& error) {
        // A program that cannot be found means no GPUs, not a failure; other errors go on to the
        // caller.
        if (error.err() == ENOENT) return {};  // no NVIDIA driver tools on this host
        throw;
    }
    // Checked before parsing, so output of a failed run is never taken for a list.
    if (result.status != 0)
        throw std::runtime_error("nvidia-smi ended with status " + std::to_string(result.status));
    return parse_gpu_csv(result.out);
}

}  // namespace orvex::host
