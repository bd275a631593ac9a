/*
 * Collects platform, CPU, memory and boot figures from uname, sysconf, CPUID and the text files
 * under /proc and /sys. Small readers in the unnamed namespace turn those files into strings,
 * numbers and maps, from which the public functions pick their keys, several of them with a second
 * source when the first is missing. A file read through read_text may be absent, while
 * read_required throws. Figures are read afresh on each call; the only state kept between calls is
 * the pair of counters in cpu_percent, guarded by its mutex.
 */
#include "core/host/info_maps.hpp"

#include "core/common/os_error.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvex::host {

namespace fs = std::filesystem;

namespace {

// Gives nullopt when the file cannot be opened, so that a caller can try another source; an empty
// file gives an empty string.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string read_required(const fs::path& path) {
    auto text = read_text(path);
    if (!text) throw OsError(errno ? errno : ENOENT, path.string());
    return *text;
}

// The lambda takes unsigned char because isspace is undefined for the negative values a plain char
// above 0x7F may have.
std::string trim(std::string text) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
    return text;
}

// The whole text must be one number. from_chars skips no blanks, hence the trim (a sysfs value
// such as "2400000\n" ends in a line break), and the check on `end` refuses trailing text such as
// "12 MHz".
double to_double(const std::string& text) {
    std::string t = trim(text);
    double value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty())
        throw std::runtime_error("not a number: " + t);
    return value;
}

// "key : value" lines of /proc/cpuinfo, one map per processor block.
std::vector<std::map<std::string, std::string>> cpuinfo_blocks() {
    // The last element is the block being filled. A blank line opens a new one only if that block
    // has entries, so repeated blank lines add nothing, and a block left empty at the end is
    // dropped. An unreadable file gives no blocks.
    std::vector<std::map<std::string, std::string>> blocks(1);
    std::istringstream in(read_text("/proc/cpuinfo").value_or(""));
    for (std::string line; std::getline(in, line);) {
        if (trim(line).empty()) {
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        blocks.back()[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

// Entries named `prefix` plus digits, ordered by number, so cpu2 comes before cpu10. With the
// prefix "cpu", names such as "cpufreq" are passed over. A folder that cannot be opened gives an
// empty list, because the error goes into `ec` instead of being thrown.
std::vector<fs::path> sorted_glob(const fs::path& folder, const std::string& prefix) {
    std::vector<std::pair<long, fs::path>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        // Skipping a name equal to the prefix also keeps the empty string away from stol, which
        // would throw on it.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string digits = name.substr(prefix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        found.emplace_back(std::stol(digits), entry.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> paths;
    for (auto& [number, path] : found) paths.push_back(path);
    return paths;
}

std::map<std::string, std::uint64_t> meminfo_bytes() {
    std::map<std::string, std::uint64_t> values;
    std::istringstream in(read_required("/proc/meminfo"));
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 1));
        std::uint64_t amount = 0;
        std::string unit;
        // A line whose value does not start with a number is ignored.
        if (!(rest >> amount)) continue;
        rest >> unit;
        // Amounts marked kB become bytes ("16384 kB" gives 16777216); lines without a unit are
        // plain counts and stay as they are.
        values[line.substr(0, colon)] = unit == "kB" ? amount * 1024 : amount;
    }
    return values;
}

std::uint64_t required(const std::map<std::string, std::uint64_t>& values, const std::string& key) {
    auto it = values.find(key);
    if (it == values.end()) throw std::runtime_error("/proc/meminfo has no " + key);
    return it->second;
}

// A zero whole, such as the swap total of a machine without swap, gives 0.0 instead of a division
// by zero.
double percent_of(double part, double whole) {
    return whole > 0 ? round_half_even(part / whole * 100.0, 1) : 0.0;
}

}  // namespace

PlatformIdentity platform_identity() {
    utsname names{};
    check_os(::uname(&names));
    return {names.sysname, names.nodename, names.release, names.version, names.machine, ""};
}

// Prefers the cpufreq policies, then the per-CPU cpufreq folders, then the "cpu MHz" lines of
// /proc/cpuinfo. Each policy found counts once in the average, however many CPUs it governs.
CpuFrequency cpu_frequency() {
    std::vector<fs::path> policies = sorted_glob("/sys/devices/system/cpu/cpufreq", "policy");
    if (policies.empty()) {
        for (const fs::path& cpu : sorted_glob("/sys/devices/system/cpu", "cpu"))
            if (fs::exists(cpu / "cpufreq")) policies.push_back(cpu / "cpufreq");
    }
    CpuFrequency sum;
    if (!policies.empty()) {
        for (const fs::path& policy : policies) {
            auto current = read_text(policy / "scaling_cur_freq");
            if (!current) current = read_text(policy / "cpuinfo_cur_freq");
            if (!current) throw std::runtime_error("no current CPU frequency");
            // cpufreq files hold kilohertz: 2400000 becomes 2400.0 MHz.
            sum.current += to_double(*current) / 1000.0;
            sum.min += to_double(read_required(policy / "scaling_min_freq")) / 1000.0;
            sum.max += to_double(read_required(policy / "scaling_max_freq")) / 1000.0;
        }
        double n = static_cast<double>(policies.size());
        return {sum.current / n, sum.min / n, sum.max / n};
    }
    size_t count = 0;
    for (const auto& block : cpuinfo_blocks()) {
        auto it = block.find("cpu MHz");
        if (it == block.end()) continue;
        sum.current += to_double(it->second);
        ++count;
    }
    if (count == 0) throw std::runtime_error("the system reports no CPU frequency");
    return {sum.current / static_cast<double>(count), 0.0, 0.0};
}

std::optional<std::string> cpu_brand() {
    for (const auto& block : cpuinfo_blocks()) {
        auto it = block.find("model name");
        if (it != block.end() && !it->second.empty()) return it->second;
    }
#if defined(__x86_64__) || defined(__i386__)
    unsigned int regs[12] = {};
    unsigned int highest = __get_cpuid_max(0x80000000u, nullptr);
    // The brand string takes three extended leaves, 0x80000002 to 0x80000004, each filling four
    // registers: 3 * 16 = 48 bytes, the size of `regs`.
    if (highest >= 0x80000004u) {
        for (unsigned int leaf = 0; leaf < 3; ++leaf)
            __get_cpuid(0x80000002u + leaf, &regs[leaf * 4], &regs[leaf * 4 + 1], &regs[leaf * 4 + 2],
                        &regs[leaf * 4 + 3]);
        // The sized constructor adds a terminator even if all 48 bytes are used; c_str() then cuts
        // the text at the first NUL, dropping the padding.
        std::string brand = trim(std::string(reinterpret_cast<const char*>(regs), sizeof regs).c_str());
        if (!brand.empty()) return brand;
    }
#endif
    return std::nullopt;
}

std::optional<int> physical_core_count() {
    // Hardware threads of one core list the same siblings, so the set keeps one text per core: if
    // cpu0 and cpu4 both read "0,4", they count as one.
    std::set<std::string> cores;
    for (const fs::path& cpu : sorted_glob("/sys/devices/system/cpu", "cpu")) {
        auto siblings = read_text(cpu / "topology" / "core_cpus_list");
        if (!siblings) siblings = read_text(cpu / "topology" / "thread_siblings_list");
        if (siblings) cores.insert(trim(*siblings));
    }
    if (!cores.empty()) return static_cast<int>(cores.size());
    // Core ids can repeat from one package to the next, so only the pair identifies a core.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& block : cpuinfo_blocks()) {
        auto package = block.find("physical id");
        auto core = block.find("core id");
        if (package != block.end() && core != block.end()) pairs.emplace(package->second, core->second);
    }
    if (!pairs.empty()) return static_cast<int>(pairs.size());
    return std::nullopt;
}

std::optional<int> logical_cpu_count() {
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) return std::nullopt;
    return static_cast<int>(count);
}

double cpu_percent() {
    static std::mutex lock;
    static double previous_busy = 0, previous_total = 0;  // zero: the first reading covers the time since boot

    std::istringstream in(read_required("/proc/stat"));
    std::string label;
    in >> label;
    if (label != "cpu") throw std::runtime_error("/proc/stat has no cpu line");
    std::vector<double> fields;
    // Stops at ten fields or at the first text that is no number; the resize fills fields the
    // kernel does not list with zero.
    for (double value; fields.size() < 10 && in >> value;) fields.push_back(value);
    fields.resize(10, 0.0);
    // user nice system idle iowait irq softirq steal guest guest_nice; guest time is
    // already counted in user and nice.
    double total = 0;
    for (size_t i = 0; i < 8; ++i) total += fields[i];
    // Idle and iowait are the time not in use. If total grew by 200 and these two by 150 since the
    // last call, busy grew by 50 and the result is 25.0.
    double busy = total - fields[3] - fields[4];

    // Held while the old counters are read and replaced, so that each call measures from one
    // consistent earlier reading.
    std::lock_guard<std::mutex> guard(lock);
    double busy_delta = busy - previous_busy, total_delta = total - previous_total;
    previous_busy = busy;
    previous_total = total;
    // No tick has passed since the previous reading, or the counters went back.
    if (total_delta <= 0) return 0.0;
    return std::clamp(round_half_even(busy_delta / total_delta * 100.0, 1), 0.0, 100.0);
}

MemoryFigures virtual_memory() {
    auto values = meminfo_bytes();
    std::uint64_t total = required(values, "MemTotal"), free = required(values, "MemFree");
    std::uint64_t buffers = values.count("Buffers") ? values["Buffers"] : 0;
    // SReclaimable is kernel memory that can be given back on demand, so it is counted with the
    // page cache.
    std::uint64_t cached = (values.count("Cached") ? values["Cached"] : 0) +
                           (values.count("SReclaimable") ? values["SReclaimable"] : 0);
    std::uint64_t available =
        values.count("MemAvailable") ? values["MemAvailable"] : std::min(total, free + buffers + cached);
    // Falls back to total - free when the parts add up to more than total, since the unsigned
    // subtraction would wrap. With total 100, free 20, buffers 5 and cached 35, used is 40.
    std::uint64_t used = total >= free + buffers + cached ? total - free - buffers - cached : total - free;
    // The percentage comes from `available`, not from `used`, so the two need not agree: total 100
    // with 55 available gives 45.0. The min keeps the unsigned difference from wrapping.
    return {total, available, used, percent_of(static_cast<double>(total - std::min(total, available)),
                                               static_cast<double>(total))};
}

SwapFigures swap_memory() {
    auto values = meminfo_bytes();
    std::uint64_t total = required(values, "SwapTotal"), free = required(values, "SwapFree");
    std::uint64_t used = total >= free ? total - free : 0;
    return {total, free, used, percent_of(static_cast<double>(used), static_cast<double>(total))};
}

double boot_time() {
    std::istringstream in(read_required("/proc/stat"));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "btime ") == 0) return to_double(line.substr(6));
    }
    throw std::runtime_error("/proc/stat has no boot time");
}

std::string utc_text(double timestamp) {
    // floor rather than a plain cast, which cuts towards zero: -0.5 must become -1, the last
    // second of 1969, not 0.
    time_t seconds = static_cast<time_t>(std::floor(timestamp));
    tm parts{};
    if (!::gmtime_r(&seconds, &parts)) throw std::overflow_error("timestamp out of range");
    char text[64];
    size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(text, size);
}

// Prints the value with fixed decimals and reads it back, as to_chars rounds from the exact binary
// value: 0.25 to one decimal gives 0.2, and 0.35, stored slightly below that, gives 0.3.
// Infinities and NaN are returned unchanged, as is a value whose text does not fit the buffer.
double round_half_even(double value, int digits) {
    if (!std::isfinite(value)) return value;
    char text[512];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    if (ec != std::errc()) return value;
    double result = value;
    std::from_chars(text, end, result);
    return result;
}

}  // namespace orvex::host
