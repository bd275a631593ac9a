// Figures for the system information maps: platform identification, CPU, memory, boot time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvex::host {

// uname(2); `processor` is empty on Linux, whose kernel reports no processor name.
struct PlatformIdentity {
    std::string system, node, release, version, machine, processor;
};
PlatformIdentity platform_identity();

// Megahertz, averaged over the CPUs. When the system only knows the current frequency
// (no cpufreq policies), min and max are 0.0. Throws std::runtime_error when it reports none.
struct CpuFrequency {
    double current = 0, min = 0, max = 0;
};
CpuFrequency cpu_frequency();

// The processor's brand string (full model name), from /proc/cpuinfo or CPUID; absent when
// neither reports one.
std::optional<std::string> cpu_brand();

std::optional<int> physical_core_count();
std::optional<int> logical_cpu_count();

// System-wide CPU use in percent (one decimal) since the previous call in this process, or
// since boot for the first call. Never waits.
double cpu_percent();

struct MemoryFigures {
    std::uint64_t total = 0, available = 0, used = 0;
    double percent = 0;
};
struct SwapFigures {
    std::uint64_t total = 0, free = 0, used = 0;
    double percent = 0;
};
MemoryFigures virtual_memory();
SwapFigures swap_memory();

// Seconds since the Unix epoch at which the system booted.
double boot_time();

// "%Y-%m-%dT%H:%M:%S" of `timestamp` in UTC, the fraction of a second cut.
std::string utc_text(double timestamp);

// `value` rounded to `digits` decimals from its exact binary value, ties to even.
double round_half_even(double value, int digits);

}  // namespace orvex::host
