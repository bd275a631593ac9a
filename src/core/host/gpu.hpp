// NVIDIA GPU statistics through nvidia-smi's CSV query.
#pragma once

#include <string>
#include <vector>

#include "core/host/processes.hpp"

namespace orvex::host {

// One GPU as the query lists it: texts, read into figures only when asked for, so that a
// figure the driver does not report ("[N/A]") fails where it is read.
struct Gpu {
    std::string index, uuid, utilization, memory_total, memory_used, memory_free, temperature, name;

    long long id() const;            // index
    double load() const;             // utilization as a fraction from 0 to 1
    long long memory_used_mb() const;
    long long memory_free_mb() const;
    long long memory_total_mb() const;
    long long temperature_c() const;
};

// The command that lists the GPUs, one CSV line each.
std::vector<std::string> gpu_query_command();

// Parses the query's output. Throws std::runtime_error on a line without every field.
std::vector<Gpu> parse_gpu_csv(const std::string& text);

// The GPUs the NVIDIA statistics list: empty when nvidia-smi is not installed. Throws when
// the tool fails (non-zero exit, unreadable output, cannot be started).
std::vector<Gpu> list_gpus(const Tick& tick);

}  // namespace orvex::host
