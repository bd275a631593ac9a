// What a translation may read and replace, and its staging folder: every case touches only
// folders the test made.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "core/dataset/staging.hpp"
#include "core/fs/files.hpp"
#include "scratch_files.hpp"

using namespace orvex::dataset;
namespace fs = orvex::fs;

namespace {

using orvex::test::read;
using orvex::test::write;

// A scratch folder of these cases, removed with its content.
struct TempFolder : orvex::test::TempFolder {
    TempFolder() : orvex::test::TempFolder("orvex-staging-test") {}
};

// An earlier translation as a run leaves it.
void earlier_translation(const std::string& folder) {
    write(folder + "/train/labels/a.txt", "0 0.5 0.5 1.0 1.0");
    write(folder + "/configuration.yaml", "name: old\n");
    write(folder + "/" + std::string(kTranslationMarker), "yolo_darknet\n");
}

// Every path below `folder` with each file's content, as one text.
std::string snapshot(const std::string& folder) {
    std::string out;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                              const std::string& shown) {
        std::vector<std::string> names = fs::list_names(path);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string entry = path + "/" + name;
            struct stat info {};
            ::lstat(entry.c_str(), &info);
            out.append(shown).append(name);
            if (S_ISDIR(info.st_mode)) out.append("/\n");
            else out.append("=").append(read(entry)).append("\n");
            if (S_ISDIR(info.st_mode)) walk(entry, shown + name + "/");
        }
    };
    walk(folder, "");
    return out;
}

// The staging folders of `name` in `parent`.
size_t staging_folders(const std::string& parent, const std::string& name) {
    std::vector<std::string> names = fs::list_names(parent);
    std::string prefix = staging_prefix(name);
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const TranslationRefused& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(TranslationInput, IsCheckedBeforeAnythingIsTouched) {
    TempFolder dir;
    std::string dataset = dir / "dataset";
    write(dataset + "/manifest.json", "{}");
    for (const char* split : {"train", "test", "valid"}) fs::create_folders(dataset + "/" + split + "/images");
    write(dir / "file", "x");
    fs::create_folders(dir / "texts/train");
    write(dir / "partial/manifest.json", "{}");
    fs::create_folders(dir / "partial/train/images");

    struct Case {
        std::string input, format, refusal;
    } cases[] = {
        {dataset, "yolo_darknet", ""},
        {dataset, "paddleocr", ""},
        {dir / "texts", "paddleocr", ""},
        {dir / "missing", "yolo_darknet", "the input folder " + (dir / "missing") + " does not exist"},
        {dir / "missing", "paddleocr", "the input folder " + (dir / "missing") + " does not exist"},
        {dir / "file", "paddleocr", "the input " + (dir / "file") + " is not a folder"},
        {dir / "texts", "yolo_darknet",
         "the input folder " + (dir / "texts") +
             " is not laid out as a dataset: it has no manifest.json, train/images, test/images and valid/images"},
        {dir / "partial", "yolo_darknet",
         "the input folder " + (dir / "partial") + " is not laid out as a dataset: it has no test/images and "
                                                   "valid/images"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal([&] { check_translation_input(c.input, c.format); }), c.refusal) << c.input << c.format;

    EXPECT_NE(refusal([&] { check_translation_folders(dataset, dataset + "/train/out"); }), "");
    EXPECT_NE(refusal([&] { check_translation_folders(dataset, dir.path()); }), "");
    EXPECT_EQ(refusal([&] { check_translation_folders(dataset, dir / "out"); }), "");
}

TEST(TranslationOutput, OnlyNewEmptyOrAnEarlierTranslationIsReplaced) {
    TempFolder dir;
    fs::create_folders(dir / "empty");
    earlier_translation(dir / "earlier");
    write(dir / "foreign/notes.txt", "mine");
    earlier_translation(dir / "used");  // a translation the user added a file to
    write(dir / "used/weights.pt", "mine");
    write(dir / "marked/.orvex-translation/notes.txt", "x");  // the marker's name on a folder is not enough
    write(dir / "unmarked/train/labels/a.txt", "looks like one");
    write(dir / "file", "mine");
    ASSERT_EQ(::symlink((dir / "foreign").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "empty").c_str(), (dir / "link-to-empty").c_str()), 0);
    fs::create_folders(dir / "work/here");

    char* saved = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir((dir / "work/here").c_str()), 0);
    struct Case {
        std::string output;
        OutputState state;
        std::string refusal;
    } cases[] = {
        {dir / "missing", OutputState::missing, ""},
        {dir / "missing/deeper", OutputState::missing, ""},
        {dir / "empty", OutputState::empty, ""},
        {dir / "empty/", OutputState::empty, ""},
        {dir / "earlier", OutputState::translation, ""},
        {dir / "foreign", OutputState::refused,
         "the output folder " + (dir / "foreign") + " holds files that are not an earlier translation: give a new "
                                                    "or empty folder"},
        {dir / "used", OutputState::refused, ""},
        {dir / "marked", OutputState::refused, ""},
        {dir / "unmarked", OutputState::refused, ""},
        {dir / "file", OutputState::refused,
         "the output " + (dir / "file") + " is not a folder: give a new or empty folder"},
        {dir / "link", OutputState::refused,
         "the output " + (dir / "link") + " is a symbolic link: give a new or empty folder"},
        {dir / "link-to-empty", OutputState::refused, ""},
        // A trailing slash names the link too, not the folder it leads to.
        {dir / "link-to-empty/", OutputState::refused,
         "the output " + (dir / "link-to-empty/") + " is a symbolic link: give a new or empty folder"},
        {dir / "link/", OutputState::refused, ""},
        {".", OutputState::refused,
         "the output folder . is or holds the current folder, which it would replace: give a new or empty folder"},
        {"..", OutputState::refused, ""},
        {dir.path(), OutputState::refused, ""},
        {"/", OutputState::refused, ""},
    };
    for (const Case& c : cases) {
        OutputCheck check = check_output(c.output);
        EXPECT_EQ(check.state, c.state) << c.output;
        if (!c.refusal.empty()) {
            EXPECT_EQ(check.refusal, c.refusal) << c.output;
        }
        if (c.state != OutputState::refused) continue;
        EXPECT_EQ(refusal([&] { StagedTranslation staged(c.output); }), check.refusal) << c.output;
    }
    ASSERT_EQ(::chdir(saved), 0);
    ::free(saved);
    // Nothing was removed, nothing was left beside the refused folders.
    EXPECT_EQ(read(dir / "foreign/notes.txt"), "mine");
    EXPECT_EQ(read(dir / "used/weights.pt"), "mine");
    EXPECT_EQ(read(dir / "file"), "mine");
    for (const char* name : {"foreign", "used", "marked", "unmarked", "file", "link"})
        EXPECT_EQ(staging_folders(dir.path(), name), 0u) << name;
}

TEST(TranslationOutput, TheTranslationTakesThePlaceOfTheOutputOnlyWhenCommitted) {
    TempFolder dir;
    for (std::string start : {"missing", "empty", "earlier"}) {
        std::string out = dir / start;
        if (start == "empty") fs::create_folders(out);
        if (start == "earlier") earlier_translation(out);
        std::string before = fs::exists(out) ? snapshot(out) : "";

        // Not committed (a failure, Ctrl-C): the output stays as it was and the staging goes.
        {
            StagedTranslation staged(out);
            EXPECT_EQ(staged.folder().rfind(dir / staging_prefix(start), 0), 0u) << staged.folder();
            write(staged.folder() + "/train/labels/b.txt", "half");
        }
        EXPECT_EQ(fs::exists(out) ? snapshot(out) : "", before) << start;
        EXPECT_EQ(staging_folders(dir.path(), start), 0u) << start;

        {
            StagedTranslation staged(out);
            write(staged.folder() + "/train/labels/b.txt", "new");
            write(staged.folder() + "/dictionary.txt", "a\n");
            staged.commit("paddleocr");
        }
        EXPECT_EQ(snapshot(out), ".orvex-translation=paddleocr\n\ndictionary.txt=a\n\ntrain/\ntrain/labels/\n"
                                 "train/labels/b.txt=new\n")
            << start;
        EXPECT_EQ(staging_folders(dir.path(), start), 0u) << start;
        EXPECT_EQ(check_output(out).state, OutputState::translation);
    }

    // A folder that turned foreign while the translation ran is left alone.
    std::string out = dir / "earlier";
    StagedTranslation staged(out);
    write(out + "/notes.txt", "mine");
    EXPECT_NE(refusal([&] { staged.commit("yolo_darknet"); }), "");
    EXPECT_EQ(read(out + "/notes.txt"), "mine");
}

TEST(TranslationOutput, AKilledRunLeavesTheOutputAndTheNextRunClearsItsStaging) {
    TempFolder dir;
    std::string out = dir / "out";
    earlier_translation(out);
    std::string before = snapshot(out);
    // Look-alikes of a staging name that are not one of this output's.
    fs::create_folders(dir / (staging_prefix("out") + "short"));
    fs::create_folders(dir / (staging_prefix("out.orvex-staging-abcdefgh") + "abcdefgh"));

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StagedTranslation staged(out);
        write(staged.folder() + "/train/labels/a.txt", "half");
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(snapshot(out), before);
    EXPECT_EQ(staging_folders(dir.path(), "out"), 3u);  // the two look-alikes and the leftover

    // A running translation's staging is kept; the leftovers go; the look-alikes stay.
    StagedTranslation running(out);
    EXPECT_EQ(staging_folders(dir.path(), "out"), 3u);
    StagedTranslation next(out);
    EXPECT_EQ(staging_folders(dir.path(), "out"), 4u);
    EXPECT_TRUE(fs::is_folder(running.folder()));
    EXPECT_TRUE(fs::is_folder(dir / (staging_prefix("out") + "short")));
    EXPECT_TRUE(fs::is_folder(dir / (staging_prefix("out.orvex-staging-abcdefgh") + "abcdefgh")));
}
