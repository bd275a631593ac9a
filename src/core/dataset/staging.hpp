// What a translation may read and what it may replace, and the folder it is built in.
//
// A translation never removes what it did not make: its output path must be new, an empty
// folder, or an earlier translation, which it recognises by the marker file it leaves there
// (and nothing at the top but the entries a translation writes). The output is resolved once,
// as the kernel reads it (a ".." after a link is the link target's parent): its parent folder
// is opened, and every check, the staging and the renames work on that folder and the entry's
// name in it. The new translation is built in a staging folder beside the output, on the same
// file system, and takes the output's place by a rename only once it is whole; the earlier
// output is removed after that. A run that fails, is interrupted or killed leaves the earlier
// output as it was: where the file system has no atomic exchange the earlier output is moved
// aside (under a name of its own, locked while aside) before the new one takes its place, and
// a run that finds it aside with no output puts it back. A staging folder a killed run left is
// cleared by the next run into the same output.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex::dataset {

// A translation that cannot run as asked: one line naming the folder concerned.
class TranslationRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file a translation leaves at the top of its output.
inline constexpr std::string_view kTranslationMarker = ".orvex-translation";

// Refuses an input that translation to `format` ("yolo_darknet", "paddleocr") cannot read: a
// missing path or one that is no folder; for yolo_darknet also one without manifest.json or
// without the images folder of each split. Reads nothing else and touches nothing.
void check_translation_input(const std::string& input, std::string_view format);

// Refuses an output that is the input, lies inside it or holds it.
void check_translation_folders(const std::string& input, const std::string& output);

enum class OutputState {
    missing,      // nothing there: made new
    empty,        // an empty folder: replaced
    translation,  // an earlier translation: replaced
    refused,      // anything else: left alone
};

struct OutputCheck {
    OutputState state;
    std::string refusal;  // for `refused`: the one line that says why, naming the output as given
};

// What stands at `output` (as given on the command line), and whether a translation may
// replace it. A link, a file, a mount point, a folder holding anything else, the current
// folder or one that holds it, and the root are refused.
OutputCheck check_output(const std::string& output);

// The name prefix of the staging folders of an output named `name`, in its parent folder:
// ".NAME.orvex-staging-". A name too long for it to fit in 255 bytes with its 8-character
// suffix gives a prefix of its first bytes and a digest of the whole instead.
std::string staging_prefix(std::string_view name);

struct StagingOptions {
    // The output folder is the program's own (a platform job's formats/<label_format>): any
    // real folder there is replaced, an earlier translation made before the marker existed too.
    bool owned = false;
    // Whether the commit tries the atomic exchange first; tests run without it, as on a file
    // system that has none.
    bool exchange = true;
    // Called after each step of a commit without the exchange (tests kill the process there).
    std::function<void(std::string_view step)> after_step;
};

// The staging of one translation into `output`.
class StagedTranslation {
public:
    // Refuses an output check_output refuses (TranslationRefused) before touching anything;
    // puts back an earlier translation that a killed run left aside with no output in its
    // place; clears the staging folders that runs killed earlier left beside it (never one a
    // running translation holds); creates the output's parent folders and a new staging
    // folder there.
    explicit StagedTranslation(const std::string& output, StagingOptions options = {});
    ~StagedTranslation();
    StagedTranslation(const StagedTranslation&) = delete;
    StagedTranslation& operator=(const StagedTranslation&) = delete;

    // Where the translation writes.
    const std::string& folder() const { return staging_; }

    // Leaves the marker (naming `format`), checks the output again, puts the staging folder in
    // the output's place, then removes the earlier output. On failure the earlier output stays.
    void commit(std::string_view format);

private:
    void prepare();
    void replace_without_exchange();
    void remove_entry(const std::string& name) noexcept;

    std::string given_;   // the output as given, for messages
    StagingOptions options_;
    std::string parent_;  // physical: no link, no "." or ".." step
    std::string name_;    // the output's entry in it
    int parent_fd_ = -1;  // the parent, opened once: every step works relative to it
    std::string staging_name_;
    std::string staging_;  // its path, for the translators
    int lock_ = -1;        // held on the staging folder while this run lives
    bool committed_ = false;
};

}  // namespace orvex::dataset
