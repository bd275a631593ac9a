// The PaddleOCR text-recognition layout: one crop per text box, a `labels.txt` per split
// ("train", "eval") and the character dictionary.
//
// Images are decoded, cropped and encoded on worker threads; everything a reader can see
// (files kept, lines and their order, the dictionary, the point at which a failure stops the
// translation) is what a one-by-one pass in example order gives.
#pragma once

#include "core/dataset/labels.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::dataset {

// The 63 characters every dictionary starts with: digits, lower-case, upper-case, space.
const std::vector<std::string>& english_dictionary();

// Every entry below `folder`: its own entries first, then each sub-folder's, depth first, each
// folder in the order it lists; folders reached through links are not entered.
std::vector<std::string> walk_entries(const std::string& folder);

struct Example {
    std::string stem;
    std::optional<std::string> image, label;
    std::string image_extension;
    std::string split;  // "train" or "eval"
};

// The examples of a walk, keyed by stem in the order the walk first meets each stem.
std::vector<Example> collect_examples(const std::vector<std::string>& entries);

// The code points of a UTF-8 text, each as its own UTF-8 text.
std::vector<std::string> characters(const std::string& text);

// Refuses a box text that `labels.txt` cannot hold, before anything is written: a line break
// ("\n", "\r") or a tab, for which the layout has no escape. TranslationError(value) names the
// label file and the text box (numbered as its crop). Label files that cannot be read are left
// to paddle_translate, which reports them where a one-by-one pass meets them. `poll` is called
// between files and may throw to stop (Ctrl-C).
void check_label_texts(const std::vector<Example>& examples, const std::function<void()>& poll = {});

struct PaddleHooks {
    // After each example, in example order (the progress bar). May throw to stop.
    std::function<void()> step;
    // Called every ~50 ms while waiting for the workers. May throw to stop (Ctrl-C).
    std::function<void()> poll;
};

// Writes the layout below `target` (its "train" and "eval" folders exist already) from the
// examples: crops, both `labels.txt` and `dictionary.txt`. Throws TranslationError (or what a
// hook throws) at the example and box where a one-by-one pass would stop; the files of that
// pass up to there stay, nothing after it is left behind.
void paddle_translate(const std::vector<Example>& examples, const std::string& target, const PaddleHooks& hooks,
                      unsigned threads = 0);

}  // namespace orvex::dataset
