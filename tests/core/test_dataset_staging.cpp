// What a translation may read and replace, and its staging folder: every case touches only
// folders the test made.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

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

namespace {

// The entries of `folder`, sorted: what a run left beside an output.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names = fs::list_names(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// A new translation staged into `out` and committed, as a run makes it.
void translate_into(const std::string& out, const std::string& label, StagingOptions options = {}) {
    StagedTranslation staged(out, std::move(options));
    write(staged.folder() + "/train/labels/a.txt", label);
    staged.commit("yolo_darknet");
}

// Runs `body` in a child process; its exit status (a signal as 128 + the signal).
int in_child(const std::function<void()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        try {
            body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The working folder for one scope.
struct WorkingFolder {
    explicit WorkingFolder(const std::string& path) : saved(::getcwd(nullptr, 0)) {
        EXPECT_EQ(::chdir(path.c_str()), 0) << path;
    }
    ~WorkingFolder() {
        EXPECT_EQ(::chdir(saved), 0);
        ::free(saved);
    }
    char* saved;
};

}  // namespace

// OUT and IN as the kernel reads them: "l/.." is the parent of l's target, never "." by text.
// Each case names the entry that is checked, and that one alone is replaced.
TEST(TranslationPaths, ADotDotAfterALinkIsTheLinkTargetsParent) {
    struct Case {
        std::string output;
        std::string user;      // a folder of the user's, with a file in it
        std::string earlier;   // an earlier translation
        std::string replaced;  // the folder the translation goes to; empty: refused
    } cases[] = {
        // l -> ../other/sub, so l/.. is other.
        {"l/../victim", "work/victim", "other/victim", "other/victim"},
        {"l/../victim", "other/victim", "work/victim", ""},
        {"l/../victim/", "work/victim", "other/victim", "other/victim"},
        {"./l/./../victim", "work/victim", "other/victim", "other/victim"},
        {"l/../new/deeper", "work/new", "", "other/new/deeper"},
        {"l/../../other/victim", "work/victim", "other/victim", "other/victim"},
        {"l/sub2/..", "work/sub2", "", ""},  // other/sub itself: it holds sub2, the user's
        {"l2/../victim", "work/victim", "other/victim", "other/victim"},  // l2 -> l: a chain
    };
    for (const Case& c : cases) {
        TempFolder dir;
        fs::create_folders(dir / "work");
        fs::create_folders(dir / "other/sub/sub2");
        write(dir / "other/sub/sub2/thesis.tex", "mine");
        ASSERT_EQ(::symlink("../other/sub", (dir / "work/l").c_str()), 0);
        ASSERT_EQ(::symlink("l", (dir / "work/l2").c_str()), 0);
        write(dir / (c.user + "/thesis.tex"), "mine");
        if (!c.earlier.empty()) earlier_translation(dir / c.earlier);
        std::string before = snapshot(dir.path());
        WorkingFolder cwd(dir / "work");
        if (c.replaced.empty()) {
            EXPECT_NE(refusal([&] { translate_into(c.output, "new"); }), "") << c.output;
            EXPECT_EQ(snapshot(dir.path()), before) << c.output;
            continue;
        }
        translate_into(c.output, "new");
        EXPECT_EQ(read(dir / (c.user + "/thesis.tex")), "mine") << c.output;
        EXPECT_EQ(read(dir / (c.replaced + "/train/labels/a.txt")), "new") << c.output;
        EXPECT_EQ(check_output(dir / c.replaced).state, OutputState::translation) << c.output;
        std::string parent = dir / c.replaced.substr(0, c.replaced.rfind('/'));
        std::string name = c.replaced.substr(c.replaced.rfind('/') + 1);
        EXPECT_EQ(staging_folders(parent, name), 0u) << c.output;
    }
}

TEST(TranslationPaths, AnOutputInsideTheInputIsRefusedHoweverItIsSpelled) {
    TempFolder dir;
    fs::create_folders(dir / "a/b");
    fs::create_folders(dir / "work/ds");  // what "l/../ds" would be if ".." were dropped as text
    fs::create_folders(dir / "a/ds");
    ASSERT_EQ(::symlink("../a/b", (dir / "work/l").c_str()), 0);
    WorkingFolder cwd(dir / "work");
    struct Case {
        std::string input, output;
        bool refused;
    } cases[] = {
        {"l/../ds", "../a/ds/out", true},
        {"l/../ds", "l/../ds/out", true},
        {"l/../ds", "ds/out", false},
        {"ds", "l/../ds/out", false},
        {"../a/ds", "l/../ds", true},
        {"l/../ds", "l/..", true},  // holds it
        {"l/../ds/", "l/../ds/x/../y", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal([&] { check_translation_folders(c.input, c.output); }) != "", c.refused)
            << c.input << " " << c.output;
}

// Every staging name fits in one file name, whatever the output's length; names are bytes.
TEST(TranslationPaths, LongAndNonUtf8NamesStageAndCommit) {
    TempFolder dir;
    std::vector<std::string> names = {"\xff\xfe-out", "caf\xc3\xa9", std::string(200, 'n')};
    for (size_t length : {230, 231, 232, 240, 254, 255}) names.push_back(std::string(length - 1, 'x') + "\xe9");
    for (const std::string& name : names) {
        std::string out = dir / name;
        for (bool exchange : {true, false}) {
            translate_into(out, "first");
            earlier_translation(dir / "neighbour");  // one that must stay
            {
                StagingOptions options;
                options.exchange = exchange;
                StagedTranslation staged(out, options);
                std::string staging = staged.folder().substr(staged.folder().rfind('/') + 1);
                EXPECT_LE(staging.size(), 255u);
                EXPECT_EQ(staging.rfind(staging_prefix(name), 0), 0u);
                write(staged.folder() + "/train/labels/a.txt", "second");
                staged.commit("yolo_darknet");
            }
            EXPECT_EQ(read(out + "/train/labels/a.txt"), "second") << name.size();
            std::vector<std::string> expected = {name, "neighbour"};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(entries(dir.path()), expected) << name.size();
            fs::remove_tree(out);
            fs::remove_tree(dir / "neighbour");
        }
    }
    // A short name spelled like a long name's shortened prefix has a prefix of its own.
    std::string long_prefix = staging_prefix(std::string(255, 'y'));
    EXPECT_LE(long_prefix.size() + 8, 255u);
    std::string look_alike = long_prefix.substr(1, long_prefix.size() - 1 - std::string(".orvex-staging-").size());
    EXPECT_NE(staging_prefix(look_alike), long_prefix);
}

// The platform's own formats/<label_format> folder: any folder there is replaced, an earlier
// translation from before the marker included; a link or a file still is not.
TEST(TranslationOutput, TheProgramsOwnFolderIsReplacedWithoutItsMarker) {
    TempFolder dir;
    write(dir / "unmarked/train/labels/a.txt", "old");
    write(dir / "unmarked/configuration.yaml", "name: old\n");
    write(dir / "file", "x");
    ASSERT_EQ(::symlink("unmarked", (dir / "link").c_str()), 0);
    EXPECT_NE(refusal([&] { translate_into(dir / "unmarked", "new"); }), "");
    StagingOptions owned;
    owned.owned = true;
    translate_into(dir / "unmarked", "new", owned);
    EXPECT_EQ(snapshot(dir / "unmarked"), ".orvex-translation=yolo_darknet\n\ntrain/\ntrain/labels/\n"
                                          "train/labels/a.txt=new\n");
    EXPECT_NE(refusal([&] { translate_into(dir / "link", "new", owned); }), "");
    EXPECT_NE(refusal([&] { translate_into(dir / "file", "new", owned); }), "");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"file", "link", "unmarked"}));
}

// A mount point cannot be renamed over: refused before anything is made. Mounts are made in a
// user and mount namespace of a child process; skipped where there are none.
TEST(TranslationOutput, AMountPointIsRefusedBeforeAnyWork) {
    TempFolder dir;
    fs::create_folders(dir / "tmpfs");
    fs::create_folders(dir / "bound");
    earlier_translation(dir / "source");
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    int status = in_child([&] {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", (dir / "tmpfs").c_str(), "tmpfs", 0, nullptr) != 0 ||
            ::mount((dir / "source").c_str(), (dir / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        std::string failures;
        for (const char* name : {"tmpfs", "bound", "bound/"}) {
            std::string out = dir / name;
            std::string line = refusal([&] { translate_into(out, "new"); });
            std::string expected = "the output folder " + out +
                                   " is a mount point, which a translation cannot replace: give a new folder "
                                   "inside it";
            if (line != expected) failures += name + std::string(": ") + line + "\n";
        }
        StagingOptions owned;
        owned.owned = true;
        if (refusal([&] { translate_into(dir / "tmpfs", "new", owned); }).empty()) failures += "owned tmpfs\n";
        if (entries(dir.path()) != std::vector<std::string>{"bound", "source", "tmpfs"}) failures += "left beside\n";
        // A new folder inside one is fine.
        translate_into(dir / "tmpfs/out", "new");
        if (read(dir / "tmpfs/out/train/labels/a.txt") != "new") failures += "inside\n";
        if (!failures.empty()) throw std::runtime_error(failures);
    });
    if (status == 77) GTEST_SKIP() << "no user and mount namespaces here";
    EXPECT_EQ(status, 0);
}

// Without the atomic exchange the earlier output goes aside, locked, before the new one takes
// its place. A run killed after any step leaves the earlier or the new translation at OUT once
// the next run has started, and nothing else beside it once that run has ended.
TEST(TranslationCommit, AKillBetweenAnyTwoStepsWithoutTheExchangeIsRecovered) {
    const char* steps[] = {"locked", "placeholder", "aside", "replaced", "unmarked", "removed"};
    for (size_t i = 0; i < std::size(steps); ++i) {
        TempFolder dir;
        std::string out = dir / "out";
        earlier_translation(out);
        std::string before = snapshot(out);
        std::string kill_at = steps[i];
        int status = in_child([&] {
            StagingOptions options;
            options.exchange = false;
            options.after_step = [&](std::string_view step) {
                if (step == kill_at) ::raise(SIGKILL);
            };
            translate_into(out, "new", options);
        });
        ASSERT_EQ(status, 128 + SIGKILL) << kill_at;
        bool replaced = i >= 3;
        {
            StagedTranslation next(out);  // the next run: recovery and clearing
            EXPECT_EQ(read(out + "/train/labels/a.txt"), replaced ? "new" : "0 0.5 0.5 1.0 1.0") << kill_at;
            if (!replaced) {
                EXPECT_EQ(snapshot(out), before) << kill_at;
            }
            EXPECT_EQ(entries(dir.path()).size(), 2u) << kill_at;  // out and its own staging
        }
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out"}) << kill_at;
        EXPECT_EQ(check_output(out).state, OutputState::translation) << kill_at;
    }
}

// While the earlier output is aside, another run that starts finds no OUT: it neither puts the
// earlier output back nor removes it, and the first run ends its commit.
TEST(TranslationCommit, TheEarlierOutputIsLockedWhileAside) {
    TempFolder dir;
    std::string out = dir / "out";
    earlier_translation(out);
    int at_aside[2], go_on[2];
    ASSERT_EQ(::pipe(at_aside), 0);
    ASSERT_EQ(::pipe(go_on), 0);
    pid_t child = ::fork();
    if (child == 0) {
        StagingOptions options;
        options.exchange = false;
        options.after_step = [&](std::string_view step) {
            if (step != "aside") return;
            char byte = 0;
            if (::write(at_aside[1], &byte, 1) != 1 || ::read(go_on[0], &byte, 1) != 1) ::_exit(2);
        };
        try {
            translate_into(out, "new", options);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(at_aside[0], &byte, 1), 1);
    EXPECT_FALSE(fs::exists(out));
    {
        StagedTranslation other(out);  // finds no OUT, and the aside locked
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(entries(dir.path()).size(), 3u);  // the aside, the first run's staging, its own
    }
    ASSERT_EQ(::write(go_on[1], &byte, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read(out + "/train/labels/a.txt"), "new");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out"});
    for (int fd : {at_aside[0], at_aside[1], go_on[0], go_on[1]}) ::close(fd);
}

// Kills at random moments of commits, with and without the exchange, many at once: after the
// next run OUT holds the earlier or the new translation, whole, and nothing is left beside it.
TEST(TranslationCommit, KillsAtRandomMomentsLeaveOneWholeTranslation) {
    constexpr int kRuns = 48;
    TempFolder dir;
    std::mt19937 random(std::random_device{}());
    struct Run {
        pid_t pid;
        int ready;
        std::string out;
    };
    std::vector<Run> runs;
    for (int i = 0; i < kRuns; ++i) {
        std::string out = dir / ("run" + std::to_string(i)) + "/out";
        earlier_translation(out);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            StagingOptions options;
            options.exchange = i % 2 == 0;
            StagedTranslation staged(out, options);
            write(staged.folder() + "/train/labels/a.txt", "new");
            write(staged.folder() + "/configuration.yaml", "name: new\n");
            char byte = 0;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
            staged.commit("yolo_darknet");
            ::_exit(0);
        }
        ::close(ready[1]);
        runs.push_back({pid, ready[0], out});
    }
    for (Run& run : runs) {
        char byte;
        ASSERT_EQ(::read(run.ready, &byte, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        ::kill(run.pid, SIGKILL);
    }
    for (Run& run : runs) {
        ::waitpid(run.pid, nullptr, 0);
        ::close(run.ready);
        std::string parent = run.out.substr(0, run.out.rfind('/'));
        { StagedTranslation next(run.out); }
        std::string label = read(run.out + "/train/labels/a.txt");
        std::string configuration = read(run.out + "/configuration.yaml");
        EXPECT_TRUE((label == "new" && configuration == "name: new\n") ||
                    (label == "0 0.5 0.5 1.0 1.0" && configuration == "name: old\n"))
            << run.out << ": " << label << " / " << configuration;
        EXPECT_EQ(entries(parent), std::vector<std::string>{"out"}) << run.out;
    }
}
