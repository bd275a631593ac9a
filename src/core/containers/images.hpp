// Names of algorithm images and the byte count of an image pull, without the engine.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvex::containers {

inline constexpr std::string_view ALGORITHM_PREFIX = "orvex/";

// "repo/name:tag" without its tag; a registry's port ("host:5000/repo") is not a tag.
std::string_view without_tag(std::string_view reference);
// "host:5000/orvex/name" without its registry host (the first component, when it holds a "."
// or a ":" or is "localhost").
std::string_view without_registry(std::string_view repository);
// True for "orvex/NAME", "orvex/NAME:TAG" and the same behind a registry host.
bool is_algorithm_image(std::string_view reference);
// NAME of such a reference; empty for any other.
std::string algorithm_name(std::string_view reference);

// Bytes of the layers of one pull, from the engine's progress events.
class LayerProgress {
public:
    // One event: its layer id, its status text and, for a download step, current and total
    // bytes (negative when absent). Returns true when the figures changed.
    bool update(const std::string& layer, std::string_view status, long long current, long long total);
    long long done() const;
    long long total() const;

private:
    struct Layer {
        long long current = 0;
        long long total = 0;
    };
    std::map<std::string, Layer> layers_;
};

}  // namespace orvex::containers
