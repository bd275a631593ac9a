/*
 * Picks the algorithm name out of an image reference and adds up the download progress of an
 * image's layers. A reference loses its digest and tag first, then its registry host, and what
 * remains must be the prefix and a single name. The progress part keeps one entry per layer id, so
 * repeated events replace a layer's figures instead of adding to them.
 */
#include "core/containers/images.hpp"

namespace orvex::containers {

std::string_view without_tag(std::string_view reference) {
    // The digest goes first because it holds a colon of its own, which the tag search would find.
    // "localhost:5000/orvex/demo:v1@sha256:ab" becomes "localhost:5000/orvex/demo:v1" here and
    // "localhost:5000/orvex/demo" at the end.
    size_t at = reference.find('@');  // a digest reference
    if (at != std::string_view::npos) reference = reference.substr(0, at);
    size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) return reference;
    size_t slash = reference.rfind('/');
    if (slash != std::string_view::npos && slash > colon) return reference;  // port of a registry
    return reference.substr(0, colon);
}

std::string_view without_registry(std::string_view repository) {
    size_t slash = repository.find('/');
    if (slash == std::string_view::npos) return repository;
    std::string_view first = repository.substr(0, slash);
    // In "orvex/demo" the first part has neither mark, so it is a plain namespace and stays.
    if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost")
        return repository.substr(slash + 1);
    return repository;
}

bool is_algorithm_image(std::string_view reference) { return !algorithm_name(reference).empty(); }

std::string algorithm_name(std::string_view reference) {
    std::string_view repository = without_registry(without_tag(reference));
    if (repository.substr(0, ALGORITHM_PREFIX.size()) != ALGORITHM_PREFIX) return {};
    std::string_view name = repository.substr(ALGORITHM_PREFIX.size());
    // A deeper path such as "orvex/a/b" is not an algorithm image.
    if (name.find('/') != std::string_view::npos) return {};
    return std::string(name);
}

bool LayerProgress::update(const std::string& layer, std::string_view status, long long current, long long total) {
    if (layer.empty()) return false;
    if (status == "Downloading" && total > 0) {
        Layer& entry = layers_[layer];
        Layer before = entry;
        entry.total = total;
        // Keeping current within 0 and total means done() can't exceed total().
        entry.current = current < 0 ? 0 : (current > total ? total : current);
        return before.current != entry.current || before.total != entry.total;
    }
    if (status == "Download complete") {
        auto found = layers_.find(layer);
        // A layer that never reported a download has no known size, so its completion changes
        // nothing; nor does completing a layer that is already full.
        if (found == layers_.end() || found->second.current == found->second.total) return false;
        found->second.current = found->second.total;
        return true;
    }
    return false;
}

long long LayerProgress::done() const {
    long long sum = 0;
    for (const auto& [id, layer] : layers_) sum += layer.current;
    return sum;
}

long long LayerProgress::total() const {
    long long sum = 0;
    for (const auto& [id, layer] : layers_) sum += layer.total;
    return sum;
}

}  // namespace orvex::containers
