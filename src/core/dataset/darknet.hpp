// The YOLO darknet layout: one text file per labelled image, one line per box:
// "<class index> <x centre> <y centre> <width> <height>", the last four relative to the image.
#pragma once

#include "core/dataset/labels.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace orvex::dataset {

// class_key(id) -> index among the classes that are not superclasses.
using ClassIndex = std::unordered_map<std::string, long long>;

// The lines of one image's label file, joined by "\n" (no line end after the last); empty when
// the file holds no box. `width` and `height` are the image's size in pixels.
std::string darknet_lines(const Json::array_t& boxes, const ClassIndex& classes, long width, long height);

// Image size for a labelled image: the header's, else what `decode` finds (nullopt: unreadable).
using SizeReader = std::function<std::pair<long, long>(const std::string& path)>;

// For every entry of `image_names` (the images folder's listing, in its order) whose label file
// `<stem>.json` exists in `source_labels`: reads it and the image's size, and writes
// `<stem>.txt` into `target_labels` when it holds at least one box. `step` is called after each
// entry (the progress of the listing) and may throw to stop.
void darknet_split(const std::string& source_images, const std::string& source_labels,
                   const std::string& target_labels, const std::vector<std::string>& image_names,
                   const ClassIndex& classes, const SizeReader& size_of, const std::function<void()>& step);

}  // namespace orvex::dataset
