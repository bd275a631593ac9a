/*
 * Turns images and their JSON text boxes into one crop file per box with text, a labels.txt for
 * each split and a dictionary of characters. walk_entries lists a folder, collect_examples pairs
 * its files by stem, and check_label_texts looks for texts that a label line cannot hold. In
 * paddle_translate, the workers and the calling thread take example indices from one atomic
 * counter and fill one Outcome per example. Only the calling thread appends labels and grows the
 * dictionary, in example order, so neither depends on which thread finishes first.
 */
#include "core/dataset/paddle.hpp"

#include "core/dataset/images.hpp"
#include "core/fs/files.hpp"
#include "core/fs/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace orvex::dataset {
namespace {

using Kind = TranslationError::Kind;

// lstat does not follow links, so a link to a folder is listed but not entered, and a link back to
// a parent cannot make the walk endless.
bool is_real_folder(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Lists a whole folder before going into its subfolders: with "a/x" and "b" inside, the order is
// "a", "b", "a/x".
void walk_into(const std::string& folder, std::vector<std::string>& out) {
    std::vector<std::string> names = fs::list_names(folder);
    size_t first = out.size();
    for (const std::string& name : names) out.push_back(fs::join(folder, name));
    // Fixed before the loop: the recursive calls append past `last`, and those entries have been
    // walked by the call that added them.
    size_t last = out.size();
    for (size_t i = first; i < last; ++i) {
        std::string entry = out[i];  // `out` grows below
        if (is_real_folder(entry)) walk_into(entry, out);
    }
}

// The name's extension with its dot, as os.path.splitext gives it.
std::pair<std::string, std::string> split_extension(const std::string& name) {
    std::string stem = fs::without_extension(name);
    return {stem, name.substr(stem.size())};
}

// What one example gives: its crops (written by the worker) and its label lines, and the
// failure that stopped it, if any, after those.
struct Outcome {
    // A path is added before its crop is attempted, so after a failed crop this holds one entry
    // more than names and texts.
    std::vector<std::string> files;
    std::vector<std::string> texts;  // parallel to files: the line of each crop
    std::vector<std::string> names;
    std::exception_ptr failure;
    // Set and read under paddle_translate's mutex; once it is true, the filling thread no longer
    // touches this Outcome.
    bool ready = false;
};

// A label line is name, tab, text, newline, so these characters inside a text would break it
// apart.
bool fits_a_line(const std::string& text) { return text.find_first_of("\n\r\t") == std::string::npos; }

[[noreturn]] void refuse_text(long number, const std::string& label) {
    throw TranslationError(Kind::value, "text box " + std::to_string(number) + " of " + label +
                                            " holds a line break or a tab, which labels.txt cannot hold");
}

// Runs on any thread and writes only to its own `outcome`. Every exception ends up in
// outcome.failure, because one that left a worker's thread function would terminate the process.
// An example without a label or without an image gives nothing.
void translate_example(ImageOps& images, const Example& example, const std::string& target, Outcome& outcome) {
    try {
        if (!example.label || !example.image) return;
        Json document = read_json_file(*example.label);
        const Json::array_t& boxes = boxes_of(document, *example.label);
        std::unique_ptr<DecodedImage> image;
        long number = 1;
        for (const Json& box : boxes) {
            if (!box.is_object())
                throw TranslationError(Kind::type, "a box of " + *example.label + " is not an object");
            auto text_member = box.find("text");
            if (text_member == box.end()) continue;
            if (!text_member->is_string())
                throw TranslationError(Kind::type, "the text of a box of " + *example.label + " is not text");
            const std::string& text = text_member->get_ref<const std::string&>();
            if (text.empty()) continue;
            if (!fits_a_line(text)) refuse_text(number, *example.label);  // changed since it was checked
            // Read at the first box with text, so an example without any never opens its image. An
            // undecodable image is reported only by crop_to_file, after the box's four numbers
            // have been checked.
            if (!image) image = images.read(*example.image);
            long long x = as_whole_number(member(box, "x"), "x");
            long long y = as_whole_number(member(box, "y"), "y");
            long long width = as_whole_number(member(box, "width"), "width");
            long long height = as_whole_number(member(box, "height"), "height");
            // Only boxes with text are counted: texts "", "A", "B" in "scan.json" beside
            // "scan.png" give "scan-1.png" for "A" and "scan-2.png" for "B".
            std::string name = example.stem + "-" + std::to_string(number) + example.image_extension;
            std::string path = fs::join(fs::join(target, example.split), name);
            // Noted before the crop is written, so that the cleanup also finds a file left by a
            // failed write.
            outcome.files.push_back(path);
            std::string error;
            switch (images.crop_to_file(*image, x, y, width, height, path, error)) {
                case CropOutcome::written: break;
                case CropOutcome::undecodable:
                    throw TranslationError(Kind::image, "couldn't decode the image " + *example.image);
                case CropOutcome::outside:
                    throw TranslationError(Kind::image, "text box " + std::to_string(number) + " of " +
                                                            *example.label + " lies outside its image");
                case CropOutcome::failed:
                    throw TranslationError(Kind::image, "couldn't write the crop " + path + ": " + error);
            }
            outcome.names.push_back(name);
            outcome.texts.push_back(text);
            ++number;
        }
    } catch (...) {
        // The lines gathered before the failure stay in `outcome`; paddle_translate appends them
        // before it rethrows.
        outcome.failure = std::current_exception();
    }
}

// The seed characters followed by new ones in the order they are first met; known_ keeps a second
// copy of each entry to turn duplicates away.
class Dictionary {
public:
    Dictionary() : entries_(english_dictionary()), known_(entries_.begin(), entries_.end()) {}
    void add_text(const std::string& text) {
        for (std::string& c : characters(text))
            if (known_.insert(c).second) entries_.push_back(std::move(c));
    }
    std::string text() const {
        std::string out;
        for (const std::string& entry : entries_) out += entry + "\n";
        return out;
    }

private:
    // Must stay declared before known_: members are initialised in declaration order, and known_
    // is filled from this one.
    std::vector<std::string> entries_;
    std::unordered_set<std::string> known_;
};

}  // namespace

// 63 entries in a fixed order: ten digits, 26 lowercase letters, 26 uppercase letters and the
// space. Dictionary starts with them, so they head each dictionary.txt.
const std::vector<std::string>& english_dictionary() {
    static const std::vector<std::string> seed = [] {
        std::vector<std::string> chars;
        for (char c = '0'; c <= '9'; ++c) chars.emplace_back(1, c);
        for (char c = 'a'; c <= 'z'; ++c) chars.emplace_back(1, c);
        for (char c = 'A'; c <= 'Z'; ++c) chars.emplace_back(1, c);
        chars.emplace_back(" ");
        return chars;
    }();
    return seed;
}

std::vector<std::string> walk_entries(const std::string& folder) {
    std::vector<std::string> out;
    walk_into(folder, out);
    return out;
}

// Pairs by stem alone, whatever the folder: "x/7.json" and "y/7.png" become one example. Examples
// stand in the order their stems first appear in `entries`; when a stem has several labels or
// several images, the last one is kept.
std::vector<Example> collect_examples(const std::vector<std::string>& entries) {
    std::vector<Example> examples;
    std::unordered_map<std::string, size_t> by_stem;
    auto example_for = [&](const std::string& stem) -> Example& {
        // emplace leaves a known stem's index alone; for a new stem, examples.size() is the place
        // that the push_back below fills. The map holds indices because growing the vector would
        // invalidate pointers.
        auto [found, added] = by_stem.emplace(stem, examples.size());
        if (added) examples.push_back(Example{stem, std::nullopt, std::nullopt, "", ""});
        return examples[found->second];
    };
    for (const std::string& entry : entries) {
        if (!fs::is_file(entry)) continue;
        auto [stem, extension] = split_extension(fs::base_name(entry));
        if (extension == ".json") {
            if (stem == "classes") continue;
            example_for(stem).label = entry;
        } else {
            // Any file that is not ".json" counts as an image here; one that cannot be decoded
            // comes to light only when a box is cropped from it.
            Example& example = example_for(stem);
            example.image = entry;
            example.image_extension = extension;
            // The image's path decides the split, not the label's; an example without an image
            // keeps an empty one.
            example.split = entry.find("train/") != std::string::npos ? "train" : "eval";
        }
    }
    return examples;
}

// Splits UTF-8 by the lead byte: 0xC3 >> 5 is 0x6, so "é" (C3 A9) is taken as two bytes. A byte
// that can start no sequence stands alone, so the loop advances at least one byte each time.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text gives just the bytes that are left.
        length = std::min(length, text.size() - i);
        out.push_back(text.substr(i, length));
        i += length;
    }
    return out;
}

// Throws at the first text that does not fit a label line. Any other fault in a label ends the
// whole check quietly: the translation stops at that example, and checking further could report a
// later problem ahead of it.
void check_label_texts(const std::vector<Example>& examples, const std::function<void()>& poll) {
    for (const Example& example : examples) {
        if (poll) poll();
        if (!example.label || !example.image) continue;
        Json document;
        try {
            document = read_json_file(*example.label);
        } catch (const TranslationError&) {
            return;  // reported by the translation, in its place
        }
        if (!document.is_array()) return;
        // Counts as translate_example does, skipping boxes with a missing or empty text, so the
        // number in the message is the one the crop would carry.
        long number = 1;
        for (const Json& box : document.get_ref<const Json::array_t&>()) {
            if (!box.is_object()) return;
            auto text = box.find("text");
            if (text == box.end()) continue;
            if (!text->is_string()) return;
            const std::string& value = text->get_ref<const std::string&>();
            if (value.empty()) continue;
            if (!fits_a_line(value)) refuse_text(number, *example.label);
            ++number;
        }
    }
}

void paddle_translate(const std::vector<Example>& examples, const std::string& target, const PaddleHooks& hooks,
                      unsigned threads) {
    fs::OutputFile train_labels(fs::join(fs::join(target, "train"), "labels.txt"));
    fs::OutputFile eval_labels(fs::join(fs::join(target, "eval"), "labels.txt"));

    ImageOps* images = nullptr;
    try {
        images = &image_ops();
    } catch (const ImagesUnavailable& error) {
        throw TranslationError(Kind::image, error.what());
    }
    const size_t count = examples.size();
    // Sized once and never resized: threads hold references to its elements while they work.
    std::vector<Outcome> outcomes(count);
    std::mutex mutex;
    std::condition_variable ready;
    // fetch_add hands each index to one thread only, whether a worker or the calling thread, so no
    // example is translated twice.
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // No more threads than examples: 16 threads for 3 examples become 3. With no examples, one
    // worker starts and returns at once.
    threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(count, 1)));

    std::vector<std::thread> workers;
    auto work = [&] {
        for (;;) {
            if (stop.load()) return;
            size_t index = next.fetch_add(1);
            if (index >= count) return;
            translate_example(*images, examples[index], target, outcomes[index]);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Setting this under the mutex is what makes the rest of the Outcome visible to
                // the calling thread, which reads it after seeing `ready`.
                outcomes[index].ready = true;
            }
            ready.notify_all();
        }
    };
    // Workers finish the example in hand and take no other. They must be joined before the
    // function is left: they use its locals by reference, and destroying a joinable std::thread
    // terminates the process.
    auto finish_workers = [&] {
        stop = true;
        for (std::thread& worker : workers)
            if (worker.joinable()) worker.join();
    };
    // Files of the examples after `last` that a one-by-one pass would not have reached.
    auto remove_after = [&](size_t last) {
        for (size_t i = last + 1; i < count; ++i)
            for (const std::string& file : outcomes[i].files) ::unlink(file.c_str());
    };

    Dictionary dictionary;
    size_t committed = 0;
    try {
        // Inside the try, so that if a thread cannot be started, those already running are still
        // joined.
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);
        for (; committed < count; ++committed) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                while (!outcomes[committed].ready) {
                    // While the next example is not done, this thread takes one of its own.
                    lock.unlock();
                    // Called without the lock, so a slow hook does not hold up workers that are
                    // marking their examples ready.
                    if (hooks.poll) hooks.poll();
                    size_t index = stop.load() ? count : next.fetch_add(1);
                    if (index < count) {
                        translate_example(*images, examples[index], target, outcomes[index]);
                        lock.lock();
                        outcomes[index].ready = true;
                        continue;
                    }
                    lock.lock();
                    // Checked again because a worker may have finished, and notified, while the
                    // lock was released. The 50 ms limit brings the loop back to hooks.poll even
                    // when no example completes.
                    if (!outcomes[committed].ready) ready.wait_for(lock, std::chrono::milliseconds(50));
                }
            }
            Outcome& outcome = outcomes[committed];
            fs::OutputFile& labels = examples[committed].split == "train" ? train_labels : eval_labels;
            for (size_t j = 0; j < outcome.names.size(); ++j) {
                dictionary.add_text(outcome.texts[j]);
                // A line reads "scan-1.png", a tab, a space, then the text.
                labels.append(outcome.names[j] + "\t " + outcome.texts[j] + "\n");
            }
            // Comes after the loop above, so the lines of crops made before the failure are in
            // labels.txt, as in a one-by-one pass.
            if (outcome.failure) std::rethrow_exception(outcome.failure);
            outcome = Outcome{outcome.files, {}, {}, nullptr, true};  // keep only what cleanup needs
            // Called once per example that did not fail, in order and on the calling thread,
            // including examples that gave no crops.
            if (hooks.step) hooks.step();
        }
        finish_workers();
    } catch (...) {
        finish_workers();
        // Only after the join: a running worker could still add to its files list or write a crop
        // after the removal. The failing example, at `committed`, keeps its own files.
        remove_after(committed);
        try {
            // An exception from closing is dropped here, so that the one that stopped the
            // translation is what the caller gets.
            train_labels.close();
            eval_labels.close();
        } catch (...) {
        }
        throw;
    }
    // Reached only when every example went through, so a failed translation writes no dictionary.
    fs::write_text_file(fs::join(target, "dictionary.txt"), dictionary.text());
    train_labels.close();
    eval_labels.close();
}

}  // namespace orvex::dataset
