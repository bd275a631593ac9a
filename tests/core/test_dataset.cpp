/*
 * Exercises the dataset code from label translation to a full pull, mostly on real files in
 * scratch folders that are removed after each test. Labels and images are turned into Darknet text
 * files or Paddle crops. For pulls, a manifest is read into records, compared with the earlier
 * one, turned into a plan of downloads and removals, fetched from a local HTTP peer, and completed
 * by removing what left the dataset. Around that path stand the guards of a copy: key checks, the
 * in-flux record, the lock, and the clean-up of partial files. Several tests fix the order of
 * checks and of changes on disk, because an interrupted pull must leave a copy that the next one
 * can judge.
 */
#include <gtest/gtest.h>

#include "http_peer.hpp"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/common/float_text.hpp"
#include "core/common/lock_wait.hpp"
#include "core/common/parallel.hpp"
#include "core/dataset/copy.hpp"
#include "core/dataset/darknet.hpp"
#include "core/dataset/images.hpp"
#include "core/dataset/manifest_records.hpp"
#include "core/dataset/paddle.hpp"
#include "core/dataset/paths.hpp"
#include "core/dataset/pull.hpp"
#include "core/dataset/pull_run.hpp"
#include "core/fs/files.hpp"
#include "scratch_files.hpp"

using namespace orvex::dataset;
namespace fs = orvex::fs;

namespace {

// The image work is linked in here (the module opens it beside itself instead).
[[maybe_unused]] orvex::dataset::ImageOps* const linked_images = orvex_dataset_image_ops();

using orvex::test::read;
using orvex::test::write;

// A scratch folder of these cases, removed with its content.
struct TempFolder : orvex::test::TempFolder {
    TempFolder() : orvex::test::TempFolder("orvex-dataset") {}
};

// Writes a picture with a colour gradient, making its folder first, so the path must contain a
// slash. Rows come before columns in the cv::Mat constructor and in at(), hence (height, width)
// and (y, x).
void write_image(const std::string& path, int width, int height) {
    fs::create_folders(path.substr(0, path.rfind('/')));
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x + y) % 256);
    // A fatal assertion in a helper returns from the helper alone; the calling test is marked as
    // failed but goes on.
    ASSERT_TRUE(cv::imwrite(path, image));
}

// Runs the call and hands back the kind of the TranslationError it raises, so a test can compare
// kinds in one expression. Exceptions of other types pass through and fail the test.
TranslationError::Kind kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const TranslationError& e) {
        return e.kind;
    }
    // A return value is still needed here, and Kind::value is one that some callers expect. The
    // recorded failure makes the test fail even when that comparison then succeeds.
    ADD_FAILURE() << "no TranslationError";
    return TranslationError::Kind::value;
}

}  // namespace

TEST(FloatRepr, MatchesPythonsRepr) {
    // The text is the shortest that reads back as the same double, which is why 0.1 + 0.2 needs 17
    // digits. Plain notation covers magnitudes from 0.0001 to below 1e16, and whole numbers keep a
    // ".0"; outside that range an exponent of at least two digits is used, as in 4e-05. Negative
    // zero keeps its sign.
    struct Case { double value; const char* text; } cases[] = {
        {0.2, "0.2"}, {1.0, "1.0"}, {0.5, "0.5"}, {20.0 / 300.0, "0.06666666666666667"}, {0.00004, "4e-05"},
        {0.0001, "0.0001"}, {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {-2.5, "-2.5"}, {0.0, "0.0"},
        {-0.0, "-0.0"}, {123456789012345678.0, "1.2345678901234568e+17"}, {1.5e-7, "1.5e-07"}, {1e100, "1e+100"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvex::float_repr(c.value), c.text);
}

TEST(Paths, RefusesComponentsAndKeysThatLeaveTheirFolder) {
    // A ".." counts as a whole component and not as text inside a name: "a/../b" is refused
    // although it stays inside, while "..a" and "a.." are ordinary names.
    for (const char* bad : {"..", "../x", "a/../b", "/etc", "a/.."}) EXPECT_THROW(check_component(bad, "dataset name"), PathRefused) << bad;
    for (const char* good : {"signs", "a/b", "..a", "a..", "object-detection"}) EXPECT_NO_THROW(check_component(good, "x"));
    // Keys have a further rule: they must name a file, so an empty key and one ending in "/" or
    // "/." are refused as well.
    for (const char* bad : {"../x.jpg", "a/../../x", "a/", "", "a/.", "..", "x/.."}) EXPECT_THROW(key_segments(bad), PathRefused) << bad;
    EXPECT_EQ(key_segments("train/images/a.jpg"), (std::vector<std::string>{"train", "images", "a.jpg"}));
    // A leading "/" cannot escape: the key is split at "/" and joined below the folder.
    auto segments = key_segments("/etc/passwd");
    EXPECT_EQ(key_path("/data/copy", segments), "/data/copy/etc/passwd");
    // The last segment is the file itself, so a key without a slash has the copy's own folder as
    // its folder.
    EXPECT_EQ(key_folder("/data/copy", key_segments("a.jpg")), "/data/copy");
}

TEST(Paths, SameOrInside) {
    TempFolder tmp;
    fs::create_folders(tmp / "src/sub");
    EXPECT_TRUE(same_or_inside(tmp / "src", tmp / "src"));
    // The path asked about need not exist yet, which lets a destination be checked before it is
    // created.
    EXPECT_TRUE(same_or_inside(tmp / "src/sub/new", tmp / "src"));
    EXPECT_TRUE(same_or_inside(tmp.path(), "/"));
    EXPECT_TRUE(same_or_inside(tmp / "src/./sub/..", tmp / "src"));
    // Comparing the bare text would take "srcx" for something inside "src"; the match has to end
    // at a component.
    EXPECT_FALSE(same_or_inside(tmp / "srcx", tmp / "src"));
    EXPECT_FALSE(same_or_inside(tmp / "out", tmp / "src"));
    // The link has a different name but leads to the source folder, so links have to be resolved
    // before the paths are compared.
    ASSERT_EQ(::symlink((tmp / "src").c_str(), (tmp / "link").c_str()), 0);
    EXPECT_TRUE(same_or_inside(tmp / "link", tmp / "src"));
}

TEST(Labels, WholeNumbersAndClassKeys) {
    // Numbers lose their fraction towards zero: 12.7 gives 12, -12.7 gives -12 and -0.5 gives 0.
    // Strings may carry spaces around them, a sign and single underscores between digits.
    struct Case { const char* json; long long whole; } cases[] = {
        {"12", 12}, {"12.7", 12}, {"-0.5", 0}, {"-12.7", -12}, {"\" 42 \"", 42}, {"\"+7\"", 7}, {"\"1_000\"", 1000},
        {"true", 1}, {"10.9", 10},
    };
    for (const auto& c : cases) EXPECT_EQ(as_whole_number(Json::parse(c.json), "x"), c.whole) << c.json;
    // A string must spell a whole number, so "12.5" is refused although the number 12.5 would be
    // cut to 12. Text that does not parse is of kind value; a JSON type that cannot be a number at
    // all is of kind type.
    for (const char* bad : {"\"12.5\"", "\"abc\"", "\"1__0\"", "\"\""})
        EXPECT_EQ(kind_of([&] { as_whole_number(Json::parse(bad), "x"); }), TranslationError::Kind::value) << bad;
    for (const char* bad : {"null", "[1]", "{}"})
        EXPECT_EQ(kind_of([&] { as_whole_number(Json::parse(bad), "x"); }), TranslationError::Kind::type) << bad;
    // Class ids are looked up by value: 1, 1.0 and true share one key, while the string "1" is
    // another class. An array cannot serve as a key.
    EXPECT_EQ(class_key(Json::parse("1")), class_key(Json::parse("1.0")));
    EXPECT_EQ(class_key(Json::parse("1")), class_key(Json::parse("true")));
    EXPECT_NE(class_key(Json::parse("1")), class_key(Json::parse("\"1\"")));
    EXPECT_EQ(kind_of([] { class_key(Json::parse("[1]")); }), TranslationError::Kind::type);
}

TEST(Darknet, LinesOfAnImage) {
    // Maps a class id as it stands in the labels to the number written in the Darknet file. The
    // ids may be of mixed types, here a string and a number.
    ClassIndex classes{{class_key(Json("b")), 0}, {class_key(Json(7)), 1}};
    auto boxes = Json::parse(R"([{"class_id": "b", "x": 64, "y": 48, "width": 128, "height": 96},
                                 {"class_id": 7, "x": 0, "y": 0, "width": 640, "height": 480}])");
    // Darknet wants the centre and size of a box as fractions of the image. For the first box the
    // centre is (64 + 128/2) / 640 = 0.2 and (48 + 96/2) / 480 = 0.2, and the size is 128/640 and
    // 96/480, both 0.2. Lines are joined by line breaks, with none after the last.
    EXPECT_EQ(darknet_lines(boxes.get<Json::array_t>(), classes, 640, 480),
              "0 0.2 0.2 0.2 0.2\n1 0.5 0.5 1.0 1.0");
    EXPECT_EQ(darknet_lines(Json::array_t{}, classes, 640, 480), "");

    // A class id without an index and a box without a coordinate are both reported as missing.
    auto unknown = Json::parse(R"([{"class_id": 3, "x": 0, "y": 0, "width": 1, "height": 1}])");
    EXPECT_EQ(kind_of([&] { darknet_lines(unknown.get<Json::array_t>(), classes, 640, 480); }),
              TranslationError::Kind::missing);
    auto no_x = Json::parse(R"([{"class_id": 7, "y": 0, "width": 1, "height": 1}])");
    EXPECT_EQ(kind_of([&] { darknet_lines(no_x.get<Json::array_t>(), classes, 640, 480); }),
              TranslationError::Kind::missing);
    // The box itself is valid; the width of 0 passed for the image would be the divisor, and it is
    // reported under a kind of its own.
    auto fine = Json::parse(R"([{"class_id": 7, "x": 0, "y": 0, "width": 1, "height": 1}])");
    EXPECT_EQ(kind_of([&] { darknet_lines(fine.get<Json::array_t>(), classes, 0, 480); }),
              TranslationError::Kind::zero);
}

TEST(Darknet, SplitWritesOneFilePerLabelledImage) {
    TempFolder tmp;
    write_image(tmp / "images/a.png", 640, 480);
    write_image(tmp / "images/b.png", 640, 480);
    write_image(tmp / "images/c.png", 640, 480);
    // Three situations in one run: a has a box, b has an empty list, and c has no label file. Just
    // a gets an output file, yet the step callback runs for each of the three, so progress still
    // reaches the total.
    write(tmp / "labels/a.json", R"([{"class_id": 1, "x": 64, "y": 48, "width": 128, "height": 96}])");
    write(tmp / "labels/b.json", "[]");
    fs::create_folders(tmp / "out");
    int steps = 0;
    // The image size is supplied by the caller, so the split can be tested with a fixed answer in
    // place of a lookup.
    auto size_of = [](const std::string&) { return std::pair<long, long>(640, 480); };
    darknet_split(tmp / "images", tmp / "labels", tmp / "out", {"a.png", "b.png", "c.png"}, {{class_key(Json(1)), 0}},
                  size_of, [&] { ++steps; });
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(read(tmp / "out/a.txt"), "0 0.2 0.2 0.2 0.2");
    EXPECT_FALSE(fs::exists(tmp / "out/b.txt"));
    EXPECT_FALSE(fs::exists(tmp / "out/c.txt"));

    // Without a label file c.png was passed over; now that the file exists but does not parse, the
    // same image ends the split with an error.
    write(tmp / "labels/c.json", "{not json");
    EXPECT_EQ(kind_of([&] {
                  darknet_split(tmp / "images", tmp / "labels", tmp / "out", {"c.png"}, {}, size_of, {});
              }),
              TranslationError::Kind::json_file);
}

TEST(Paddle, ExamplesPairImagesAndLabelsByStem) {
    TempFolder tmp;
    // The stem joins an image with its label, and the folder decides the split: train stays train,
    // while valid and test both become eval. Files named classes.json give no example, but
    // manifest.json does, as one without an image.
    write(tmp / "train/images/a.jpg", "x");
    write(tmp / "train/labels/a.json", "[]");
    write(tmp / "valid/images/b.png", "x");
    write(tmp / "valid/labels/b.json", "[]");
    write(tmp / "classes.json", "[]");
    write(tmp / "manifest.json", "{}");
    write(tmp / "test/images/c.JSON", "x");
    write(tmp / "test/images/a.bmp", "x");  // same stem as train/images/a.jpg: met last, it wins
    auto examples = collect_examples(walk_entries(tmp.path()));
    std::map<std::string, Example> by_stem;
    for (const auto& e : examples) by_stem[e.stem] = e;
    EXPECT_FALSE(by_stem.count("classes"));
    ASSERT_TRUE(by_stem.count("manifest"));
    EXPECT_FALSE(by_stem["manifest"].image.has_value());
    EXPECT_EQ(by_stem["b"].split, "eval");
    // The label extension is matched with its case, so a file ending in ".JSON" is taken for an
    // image.
    EXPECT_EQ(by_stem["c"].image_extension, ".JSON");
    EXPECT_FALSE(by_stem["c"].label.has_value());
    // Whichever of a.jpg and a.bmp the walk met last is the image, with its own extension and split.
    const Example& a = by_stem["a"];
    ASSERT_TRUE(a.image.has_value());
    EXPECT_EQ(a.split, a.image_extension == ".jpg" ? "train" : "eval");

    // Splits by UTF-8 character whatever its length: these four take 1, 2, 3 and 4 bytes.
    EXPECT_EQ(characters("aé€😀"), (std::vector<std::string>{"a", "é", "€", "😀"}));
    // Asserted because the next line reads index 62, the last of the 63 entries.
    ASSERT_EQ(english_dictionary().size(), 63u);
    EXPECT_EQ(english_dictionary()[62], " ");
}

TEST(Paddle, WalkListsAFolderBeforeItsSubFolders) {
    TempFolder tmp;
    write(tmp / "x/y/deep.txt", "");
    write(tmp / "x/mid.txt", "");
    write(tmp / "top.txt", "");
    write(tmp / ".hidden", "");
    auto entries = walk_entries(tmp.path());
    // Gives the index of a path in the walk. A path that is not found gets the index past the end,
    // so it can never pass as the smaller side of the comparisons below.
    auto position = [&](const std::string& name) {
        return std::find(entries.begin(), entries.end(), tmp / name) - entries.begin();
    };
    // The folders x and x/y and the four files are listed, hidden ones included; the starting
    // folder itself is not. The order among entries of one folder is not fixed, so just the order
    // between levels is checked.
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_LT(position("top.txt"), position("x/mid.txt"));
    EXPECT_LT(position("x"), position("x/y"));
    EXPECT_LT(position("x/mid.txt"), position("x/y/deep.txt"));
    EXPECT_LT(position(".hidden"), position("x/y"));
}

TEST(Paddle, CropsLabelsAndDictionary) {
    TempFolder tmp;
    write_image(tmp / "src/train/images/a.jpg", 64, 48);
    // Crops are numbered per image from 1, and a box without text neither gives a crop nor uses up
    // a number: the third box becomes a-2. Coordinates may be fractions, as 10.9 is cut to 10, or
    // strings such as "2".
    write(tmp / "src/train/labels/a.json",
          R"([{"class_id": 1, "x": 10.9, "y": 20.2, "width": 8, "height": 6, "text": "ab"},
              {"class_id": 1, "x": 0, "y": 0, "width": 4, "height": 4},
              {"class_id": 1, "x": "2", "y": 2, "width": 5, "height": 5, "text": "éa"}])");
    write_image(tmp / "src/valid/images/b.png", 32, 32);
    // This box has no class_id, which the Paddle translation does not need, unlike the Darknet
    // one.
    write(tmp / "src/valid/labels/b.json", R"([{"x": 1, "y": 1, "width": 3, "height": 2, "text": "z"}])");
    // Both split folders are made before the translation is called.
    fs::create_folders(tmp / "out/train");
    fs::create_folders(tmp / "out/eval");
    int steps = 0;
    auto examples = collect_examples(walk_entries(tmp / "src"));
    // Four workers share the examples, yet the lines of labels.txt have to come out in the order
    // of the boxes, as the literals below demand.
    paddle_translate(examples, tmp / "out", {[&] { ++steps; }, {}}, 4);
    EXPECT_EQ(steps, static_cast<int>(examples.size()));
    EXPECT_EQ(read(tmp / "out/train/labels.txt"), "a-1.jpg\t ab\na-2.jpg\t éa\n");
    EXPECT_EQ(read(tmp / "out/eval/labels.txt"), "b-1.png\t z\n");
    cv::Mat first = cv::imread(tmp / "out/train/a-1.jpg");
    EXPECT_EQ(first.cols, 8);
    EXPECT_EQ(first.rows, 6);
    EXPECT_EQ(cv::imread(tmp / "out/eval/b-1.png").cols, 3);
    std::string dictionary = read(tmp / "out/dictionary.txt");
    // The 63 characters of the English dictionary are there from the start, and of the label texts
    // only é is new: 64 lines. It is added at the end, so the last five bytes are a space, a line
    // break, the two bytes of é and a line break.
    EXPECT_EQ(std::count(dictionary.begin(), dictionary.end(), '\n'), 64);
    EXPECT_EQ(dictionary.substr(dictionary.size() - 5), " \né\n");
}

TEST(Paddle, AFailureStopsWhereAOneByOnePassWould) {
    TempFolder tmp;
    // Ten examples; the sixth has a broken label file. Whatever the workers did ahead of it,
    // only the crops of the first five stay and no dictionary is written.
    for (int i = 0; i < 10; ++i) {
        std::string stem = "img" + std::to_string(i);
        write_image(tmp / ("src/train/images/" + stem + ".png"), 16, 16);
        // The broken label has the number 5 where a string is expected. That is valid JSON, so the
        // error is one of type and appears when the box is translated, not when the file is
        // parsed.
        write(tmp / ("src/train/labels/" + stem + ".json"),
              i == 5 ? "[{\"x\": 1, \"y\": 1, \"width\": 2, \"height\": 2, \"text\": 5}]"
                     : "[{\"x\": 1, \"y\": 1, \"width\": 2, \"height\": 2, \"text\": \"t\"}]");
    }
    fs::create_folders(tmp / "out/train");
    fs::create_folders(tmp / "out/eval");
    auto examples = collect_examples(walk_entries(tmp / "src"));
    // The walk follows the order of the folder listing, which is not fixed. Sorting by stem makes
    // img5 the sixth example, on which the expected leftovers below depend.
    std::sort(examples.begin(), examples.end(), [](const Example& a, const Example& b) { return a.stem < b.stem; });
    EXPECT_EQ(kind_of([&] { paddle_translate(examples, tmp / "out", {}, 8); }), TranslationError::Kind::type);
    std::set<std::string> left;
    for (const auto& name : fs::list_names(tmp / "out/train")) left.insert(name);
    // With eight workers, crops of img6 to img9 may have been written before the failure is known.
    // The result must not show it: such crops are gone, and labels.txt lists just the five
    // examples before the broken one.
    EXPECT_EQ(left, (std::set<std::string>{"img0-1.png", "img1-1.png", "img2-1.png", "img3-1.png", "img4-1.png",
                                           "labels.txt"}));
    EXPECT_EQ(read(tmp / "out/train/labels.txt"), "img0-1.png\t t\nimg1-1.png\t t\nimg2-1.png\t t\nimg3-1.png\t t\nimg4-1.png\t t\n");
    EXPECT_FALSE(fs::exists(tmp / "out/dictionary.txt"));
}

TEST(Paddle, TextsThatALabelsLineCannotHoldAreRefusedBeforeAnyOutput) {
    TempFolder tmp;
    write_image(tmp / "src/train/images/a.png", 16, 16);
    write(tmp / "src/train/labels/a.json", R"([{"x": 1, "y": 1, "width": 2, "height": 2, "text": "fine"}])");
    write_image(tmp / "src/train/images/b.png", 16, 16);
    // The doubled backslash leaves an escape in the JSON file, which the parser turns into the
    // real line break or tab. A raw one would already make the file invalid JSON.
    for (const char* text : {"two\\nlines", "carriage\\rreturn", "a\\ttab"}) {
        // The message numbers boxes from 0 and counts those without text too, so the third entry
        // here is "text box 2". That lets a user find it in the label file.
        write(tmp / "src/train/labels/b.json",
              std::string(R"([{"x": 1, "y": 1, "width": 2, "height": 2, "text": "ok"},
                              {"x": 1, "y": 1, "width": 2, "height": 2},
                              {"x": 1, "y": 1, "width": 2, "height": 2, "text": ")") + text + R"("}])");
        auto examples = collect_examples(walk_entries(tmp / "src"));
        try {
            check_label_texts(examples);
            ADD_FAILURE() << "accepted " << text;
        } catch (const TranslationError& error) {
            EXPECT_EQ(error.kind, TranslationError::Kind::value);
            EXPECT_EQ(std::string(error.what()), "text box 2 of " + tmp / "src/train/labels/b.json" +
                                                     " holds a line break or a tab, which labels.txt cannot hold");
        }
    }
    // An unreadable label file is left to the translation, which reports it in its place.
    write(tmp / "src/train/labels/b.json", "[{broken");
    EXPECT_NO_THROW(check_label_texts(collect_examples(walk_entries(tmp / "src"))));
}

TEST(PullRun, ManifestTriesAndReportWording) {
    // The wording is fixed because users read it. The number of tries is printed as given, 0
    // included. A cause, where there is one, goes in brackets into the failure line and after a
    // colon into the final one, which names the URL only if it is not empty.
    EXPECT_EQ(kManifestUrlTries.exhausted("signs", 3),
              "couldn't get the manifest of the signs dataset from the platform after 3 tries");
    EXPECT_EQ(kManifestDownloadTries.exhausted("signs", 0), "couldn't download the manifest of the signs dataset after 0 tries");
    EXPECT_EQ(kManifestUrlTries.failure_line(), "manifest creation error. Trying again...");
    EXPECT_EQ(kManifestDownloadTries.failure_line("connection refused"),
              "dataset manifest download error (connection refused). Trying again...");
    EXPECT_EQ(kManifestUrlTries.ended("signs", "", "dataset not found"),
              "couldn't get the manifest of the signs dataset from the platform: dataset not found");
    EXPECT_EQ(kManifestDownloadTries.ended("signs", "ftp://h/m.json", "Protocol \"ftp\" not supported"),
              "couldn't download the manifest of the signs dataset from ftp://h/m.json: Protocol \"ftp\" not supported");
    PullPlan plan;
    plan.new_count = 12;
    plan.deleted_count = 0;
    plan.modified_count = 3;
    // An empty duration stands for less than a second. Counts of zero are still listed, so the
    // report has the same three entries in the same order.
    PullReport quick = pull_report("signs", "", plan);
    EXPECT_EQ(quick.headline, "signs dataset pulled successfully in less than a second:");
    EXPECT_EQ(quick.counts, (std::vector<std::string>{"12 new", "0 deleted", "3 modified"}));
    EXPECT_EQ(pull_report("signs", "1.0 minute", plan).headline, "signs dataset pulled successfully in 1.0 minute:");
}

TEST(PullRun, TheEarlierManifestIsTheLastCompletePulls) {
    using E = EarlierManifest;
    // The first three fields say which files were found: old_manifest.json, manifest.json and the
    // in-flux record. The rest is the decision: which manifest describes the last complete pull,
    // and which one must go. If both manifests exist, the record decides: without it manifest.json
    // holds, with it the older file does.
    struct Case {
        bool earlier, manifest, in_flux;
        E expected;
        bool remove_manifest, remove_earlier;
    };
    for (Case c : {Case{false, false, false, E::none, false, false}, Case{false, true, false, E::set_aside, false, false},
                   Case{true, false, false, E::leftover, false, false},
                   // A pull completed but was stopped before old_manifest.json went.
                   Case{true, true, false, E::set_aside, false, true},
                   // ... or before its in-flux record went: the earlier one with the record holds.
                   Case{true, true, true, E::leftover, true, false}, Case{false, true, true, E::set_aside, false, false},
                   Case{false, false, true, E::none, false, false}}) {
        // The decision is made from three booleans alone, without touching the disk, which lets
        // the table cover each state that an interruption can leave.
        EarlierChoice choice = earlier_manifest(c.earlier, c.manifest, c.in_flux);
        EXPECT_EQ(choice.earlier, c.expected) << c.earlier << c.manifest << c.in_flux;
        EXPECT_EQ(choice.remove_manifest, c.remove_manifest) << c.earlier << c.manifest << c.in_flux;
        EXPECT_EQ(choice.remove_earlier, c.remove_earlier) << c.earlier << c.manifest << c.in_flux;
    }
    // The names are built from the folder path as text, so the folder need not exist.
    CopyManifests copy("/c/default");
    EXPECT_EQ(copy.manifest, "/c/default/manifest.json");
    EXPECT_EQ(copy.earlier, "/c/default/old_manifest.json");
    EXPECT_EQ(copy.partial, "/c/default/.manifest.json.part");
    EXPECT_EQ(earlier_unreadable_line("/c/old_manifest.json"),
              "couldn't read the earlier manifest /c/old_manifest.json: every file is fetched again");
}

TEST(Copy, FlatFolderOnThreadsKeepsModesAndTimes) {
    TempFolder tmp;
    // File sizes run from 0 to 3900 bytes, so an empty file is among those copied.
    for (int i = 0; i < 40; ++i) write(tmp / ("src/f" + std::to_string(i)), std::string(i * 100, 'x'));
    ASSERT_EQ(::chmod((tmp / "src/f3").c_str(), 0600), 0);
    // A time far in the past cannot be mistaken for the moment of copying, so finding it on the
    // copy shows that it was carried over.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "src/f4").c_str(), old_times, 0), 0);
    // The parent folders a and b do not exist yet and are made by the copy. The result true means
    // the folder was flat and has been copied.
    ASSERT_TRUE(copy_flat_folder(tmp / "src", tmp / "a/b/dst", 4, {}));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(read(tmp / ("a/b/dst/f" + std::to_string(i))), std::string(i * 100, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a/b/dst/f3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((tmp / "a/b/dst/f4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_THROW(copy_flat_folder(tmp / "src", tmp / "a/b/dst", 4, {}), orvex::OsError);  // exists already
    EXPECT_THROW(copy_flat_folder(tmp / "missing", tmp / "x", 4, {}), orvex::OsError);

    // Anything but plain files: nothing is done, the tree walk is for it.
    fs::create_folders(tmp / "src/sub");
    // False is not an error: it tells the caller that this shortcut does not apply. The folder is
    // judged before the destination is created, so nothing has to be undone.
    EXPECT_FALSE(copy_flat_folder(tmp / "src", tmp / "other", 4, {}));
    EXPECT_FALSE(fs::exists(tmp / "other"));
}

// ---------------------------------------------------------------------------------------------
// Manifests read into records, compared, and planned

namespace {

// A manifest file in a fresh folder; the folder goes with the object.
struct ManifestFileOnDisk {
    // Members are initialised in the order they are declared, and the path is built from the
    // folder, so the folder must stay first.
    TempFolder tmp;
    std::string path;
    explicit ManifestFileOnDisk(const std::string& text) : path(tmp / "manifest.json") { write(path, text); }
};

// The file is deleted when this returns, while the records live on in the caller, so they must not
// depend on the file once read() is done.
ManifestRecords records_of(const std::string& text, ManifestRecords::Keep keep = ManifestRecords::Keep::urls) {
    ManifestFileOnDisk file(text);
    return ManifestRecords::read(file.path, keep);
}

// Tells how reading the text fails; an empty result means that it was accepted. Other exceptions
// are not caught here.
std::optional<ManifestError::Kind> read_error(const std::string& text) {
    try {
        records_of(text);
    } catch (const ManifestError& e) {
        return e.kind;
    }
    return std::nullopt;
}

}  // namespace

TEST(ManifestRecords, KeysKeepTheirFirstPlaceAndTakeTheLastValue) {
    // One text with the irregular cases: a key listed twice, a member given twice in one record,
    // escaped and raw characters, a record that is no object, and one with no members. White space
    // before and after the document is allowed.
    const std::string text =
        "\n{\"version\": [1, {\"x\": null}], \"classes\": [{\"name\": \"a\\u00e9\", \"color\": \"#fff\"}],\n"
        " \"files\": {\"train/images/a.jpg\": {\"etag\": \"e1\", \"size\": 3, \"url\": \"http://h/a\"},\n"
        "  \"train/\\u00e9t\\u00e9.jpg\": {\"url\": \"http://h/\\u00e9\", \"etag\": 7},\n"
        "  \"train/images/a.jpg\": {\"url\": \"http://h/a2\", \"url\": \"http://h/a3\", \"etag\": \"e2\"},\n"
        "  \"broken\": [1], \"bare\": {}}}  \r\n";
    ManifestRecords records = records_of(text);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.key(0), "train/images/a.jpg");
    // The second record for this key replaces the first one whole, and within it the last of the
    // two "url" members counts. The key keeps index 0, which later lists of indices rely on.
    EXPECT_EQ(records.url(0), "http://h/a3");
    // An etag can be compared across two sets of records. The comparison of an earlier manifest
    // with a new one needs that, as each is read into its own object.
    EXPECT_EQ(records.etag(0), records_of("{\"files\": {\"k\": {\"url\": \"\", \"etag\": \"e2\"}}}").etag(0));
    EXPECT_EQ(records.key(1), "train/\xc3\xa9t\xc3\xa9.jpg");
    EXPECT_EQ(records.url(1), "http://h/\xc3\xa9");
    // A damaged record is kept and flagged instead of being refused while reading; whether it
    // matters is decided when the manifests are compared.
    EXPECT_EQ(records.flags(2), uint32_t(ManifestRecords::not_object));
    EXPECT_EQ(records.flags(3), uint32_t(ManifestRecords::no_url | ManifestRecords::no_etag));
    EXPECT_EQ(records.find("train/\xc3\xa9t\xc3\xa9.jpg"), 1u);
    // A lookup needs the whole key; the beginning of one finds nothing.
    EXPECT_FALSE(records.find("train/images"));
    ASSERT_TRUE(records.classes());
    EXPECT_EQ(*records.classes(), "[{\"name\": \"a\\u00e9\", \"color\": \"#fff\"}]");
    EXPECT_GT(records.memory_bytes(), 0u);

    // The earlier manifest of a pull keeps no URLs; a second "files" replaces the first.
    ManifestRecords etags = records_of(text, ManifestRecords::Keep::etags);
    EXPECT_EQ(etags.url(0), "");
    EXPECT_EQ(etags.etag(1), records.etag(1));
    ManifestRecords again = records_of("{\"files\": {\"a\": {}}, \"files\": {\"b\": {}, \"c\": {}}}");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.key(0), "b");
    EXPECT_FALSE(again.find("a"));
    EXPECT_FALSE(again.classes());
    // An empty array or string lists no file, as iterating it would.
    EXPECT_EQ(records_of("{\"files\": []}").size(), 0u);
    EXPECT_EQ(records_of("{\"files\": \"\"}").size(), 0u);
}

// Strings, escapes and many-byte characters cut across the pieces the file is read in.
TEST(ManifestRecords, LargeManifestAcrossReadPieces) {
    std::string text = "{\"files\": {";
    const int count = 20000;
    for (int i = 0; i < count; ++i) {
        if (i) text += ", ";
        // Each key mixes an escape, a raw three-byte character and a surrogate pair, and the URL
        // length varies with i % 37. The records thus differ in length, so the cuts between read
        // pieces fall at many different places inside them.
        text += "\"d/\\u00e9\xe2\x82\xac\\ud83d\\ude00-" + std::to_string(i) + "\": {\"url\": \"http://h/" +
                std::string(i % 37, 'x') + std::to_string(i) + "\", \"etag\": \"" + std::to_string(i % 7) + "\"}";
    }
    text += "}}";
    ManifestRecords records = records_of(text);
    ASSERT_EQ(records.size(), size_t(count));
    // Looks at every 997th record, 21 of the 20000, which also spreads the samples over different
    // URL lengths. The escapes must come back as UTF-8 bytes, the surrogate pair as one four-byte
    // character.
    for (int i = 0; i < count; i += 997) {
        std::string key = "d/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80-" + std::to_string(i);
        EXPECT_EQ(records.key(i), key);
        EXPECT_EQ(records.find(key), size_t(i));
        EXPECT_EQ(records.url(i), "http://h/" + std::string(i % 37, 'x') + std::to_string(i));
        EXPECT_EQ(records.flags(i), 0u);
    }
}

TEST(ManifestRecords, RefusesWhatTheJsonReaderRefuses) {
    using Kind = ManifestError::Kind;
    // Broken JSON is unreadable, valid JSON of the wrong shape is of kind type, and a document
    // without "files" is of kind missing. No value means accepted: NaN, infinities, numbers out of
    // range and a lone surrogate all pass the reader, as strict JSON would not allow.
    const std::vector<std::pair<std::string, std::optional<Kind>>> cases = {
        {"", Kind::unreadable},
        {"\xef\xbb\xbf{\"files\": {}}", Kind::unreadable},
        {"{\"files\": {\"a\": {\"url\": \"u\"}", Kind::unreadable},         // cut short
        {"{\"files\": {}} x", Kind::unreadable},                            // extra data
        {"{\"files\": {},}", Kind::unreadable},
        {"{\"files\": {\"a\tb\": {}}}", Kind::unreadable},                  // raw control character
        {"{\"files\": {\"a\\x\": {}}}", Kind::unreadable},
        {"{\"files\": {\"a\\u12g4\": {}}}", Kind::unreadable},
        {"{\"files\": {\"\xc0\x80\": {}}}", Kind::unreadable},              // overlong
        {"{\"files\": {\"\xed\xa0\x80\": {}}}", Kind::unreadable},          // an encoded surrogate
        {"{\"files\": {\"a\": {\"etag\": 01}}}", Kind::unreadable},
        {"{\"files\": {\"a\": {\"etag\": 1.}}}", Kind::unreadable},
        {"{\"files\": {\"a\": {\"etag\": -}}}", Kind::unreadable},
        {"{\"files\": {\"a\": {\"etag\": tru}}}", Kind::unreadable},
        {"{'files': {}}", Kind::unreadable},
        {std::string(1001, '[') + std::string(1001, ']'), Kind::unreadable},
        {"[{\"files\": {}}]", Kind::type},
        {"{\"files\": [{}]}", Kind::type},
        {"{\"files\": null}", Kind::type},
        {"{\"classes\": []}", Kind::missing},
        {"{\"files\": {\"\\ud800x\": {\"etag\": [NaN, -Infinity, 1e999, -0.0, 2E-5]}}}", std::nullopt},
        {" {\"files\" : { } , \"classes\" : 1 } ", std::nullopt},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(read_error(text), kind) << text;
    EXPECT_THROW(ManifestRecords::read("/nonexistent/manifest.json"), ManifestError);
    try {
        records_of("{\"classes\": []}");
    } catch (const ManifestError& e) {
        // For a missing member the message is just its name, which callers can put into a sentence
        // of their own. That this text throws at all is covered by the table above.
        EXPECT_STREQ(e.what(), "files");
    }
}

// Two etags are the same exactly when the parsed values compare equal.
TEST(ManifestRecords, EtagsCompareAsParsedValues) {
    // Numbers compare by value across notations: true equals 1 and 1.5 equals 15e-1. Integers are
    // not rounded to a double first, so 9007199254740993 (2^53 + 1) differs from
    // 9007199254740992.0. Too large a float becomes infinity and too small a one 0. NaN equals
    // itself here, unlike in floating-point arithmetic. Member order in an object is ignored;
    // order in an array counts.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"\"1\"", "1", false},
        {"1", "1.0", true},
        {"true", "1", true},
        {"false", "-0.0", true},
        {"0", "null", false},
        {"\"\"", "null", false},
        {"\"A\\/\"", "\"\\u0041/\"", true},
        {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\"", true},
        {"\"\\ud83d\"", "\"\\ude00\"", false},
        {"{\"a\": 1, \"b\": [2]}", "{\"b\": [2.0], \"a\": true}", true},
        {"{\"a\": 1, \"a\": 2}", "{\"a\": 2}", true},
        {"{\"a\": 1}", "{\"a\": 1, \"b\": 1}", false},
        {"[1, 2]", "[2, 1]", false},
        {"[[]]", "[{}]", false},
        {"1e400", "Infinity", true},
        {"-1e400", "-Infinity", true},
        {"1e-400", "0", true},
        {"NaN", "NaN", true},
        {"1.5", "15e-1", true},
        {"0.1", "0.10000000000000001", true},
        {"100000000000000000000", "1e20", true},
        {"9007199254740993", "9007199254740992.0", false},
        {"-12345678901234567890123", "-12345678901234567890123", true},
        {"1e300", "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160", true},
    };
    for (const auto& [a, b, same] : cases) {
        // Both etags go into one manifest as records 0 and 1, so a single read gives both sides of
        // the comparison.
        ManifestRecords records = records_of("{\"files\": {\"a\": {\"etag\": " + a + "}, \"b\": {\"etag\": " + b + "}}}");
        EXPECT_EQ(records.etag(0) == records.etag(1), same) << a << " / " << b;
    }
}

TEST(ManifestRecords, ComparisonChecksInThePullsOrder) {
    using Kind = ManifestError::Kind;
    struct Case {
        std::string old_files, new_files;
        std::optional<Kind> kind;
        std::string what;  // the missing member, when one is missing
    };
    // Records are checked in the order they are listed, so the first faulty one decides the error.
    // An earlier record is looked at only if its key is still listed, but the key itself must be
    // valid text in any case: the last row fails with nothing listed at all.
    const std::vector<Case> cases = {
        {"", "\"a\": {\"url\": \"u\"}, \"b\": {\"etag\": 1}", Kind::missing, "etag"},
        {"", "\"a\": {\"etag\": 1}, \"b\": {\"url\": \"u\"}", Kind::missing, "url"},
        {"", "\"a\": {\"url\": 5, \"etag\": 1}", Kind::type, ""},
        {"", "\"a\": {\"url\": \"\\udc80\", \"etag\": 1}", Kind::text, ""},
        {"", "\"a\": \"u\"", Kind::type, ""},
        {"", "\"\\u0000\": {\"url\": \"u\", \"etag\": 1}", Kind::text, ""},
        {"", "\"\\ud800\": {\"url\": \"u\", \"etag\": 1}", Kind::text, ""},
        // An escaped byte names no file either: such keys are refused.
        {"", "\"x\\udcff\": {\"url\": \"u\", \"etag\": 1}", Kind::text, ""},
        {"\"a\": {}", "\"a\": {\"url\": \"u\", \"etag\": 1}", Kind::missing, "etag"},
        {"\"a\": 3", "\"a\": {\"url\": \"u\", \"etag\": 1}", Kind::type, ""},
        // An earlier record that is no longer listed is never read.
        {"\"gone\": 3, \"a\": {\"etag\": 1}", "\"a\": {\"url\": \"u\", \"etag\": 1}", std::nullopt, ""},
        {"\"\\ud800\": {}", "", Kind::text, ""},
    };
    for (const Case& c : cases) {
        ManifestRecords old = records_of("{\"files\": {" + c.old_files + "}}", ManifestRecords::Keep::etags);
        ManifestRecords now = records_of("{\"files\": {" + c.new_files + "}}");
        // Reset for each case, so an empty kind after the call means that the comparison went
        // through.
        std::optional<Kind> kind;
        std::string what;
        try {
            compare_manifests(&old, now);
        } catch (const ManifestError& e) {
            kind = e.kind;
            what = e.kind == Kind::missing ? e.what() : "";
        }
        EXPECT_EQ(kind, c.kind) << c.old_files << " / " << c.new_files;
        EXPECT_EQ(what, c.what) << c.old_files << " / " << c.new_files;
    }
    // The folder rule comes after every record has been read: earlier keys first.
    ManifestRecords old = records_of("{\"files\": {\"../gone\": {}}}", ManifestRecords::Keep::etags);
    // "../x" breaks the folder rule and comes first, yet the error is about "y", which has no url.
    // A damaged manifest is thus reported as damaged before its paths are judged.
    ManifestRecords now = records_of("{\"files\": {\"../x\": {\"url\": \"u\", \"etag\": 1}, \"y\": {\"etag\": 1}}}");
    EXPECT_THROW(compare_manifests(&old, now), ManifestError);  // "y" has no url
    now = records_of("{\"files\": {\"a/./b\": {\"url\": \"u\", \"etag\": 1}, \"c/\": {\"url\": \"u\", \"etag\": 1}}}");
    try {
        // Both manifests now hold a refused key, "../gone" in the earlier one and "c/" in the new
        // one. The message has to name the earlier one, whose keys are checked first.
        compare_manifests(&old, now);
        ADD_FAILURE() << "no refusal";
    } catch (const PathRefused& e) {
        EXPECT_NE(std::string(e.what()).find("../gone"), std::string::npos);
    }
    EXPECT_THROW(compare_manifests(nullptr, now), PathRefused);  // "c/" names no file
}

TEST(ManifestRecords, KeysNamingTheCopysOwnFilesAreRefused) {
    // Two groups are refused: names the copy uses at its top, also as a folder, and names of the
    // form .name.part in any component, which downloads use while they are unfinished. A dataset
    // file under such a name would overwrite the copy's state or be overwritten by it.
    for (std::string key : {"manifest.json", "old_manifest.json", "configuration.yaml", ".pull-in-flux", ".pull.lock",
                            ".manifest.json.part", ".pull-in-flux.part", "configuration.yaml/x", "train/.a.jpg.part",
                            ".x.part/b"}) {
        ManifestRecords now = records_of("{\"files\": {\"ok.txt\": {\"url\": \"u\", \"etag\": 1}, \"" + key +
                                         "\": {\"url\": \"u\", \"etag\": 1}}}");
        EXPECT_THROW(compare_manifests(nullptr, now), PathRefused) << key;
    }
    // The names of the first group are reserved at the top of the copy only, so
    // train/manifest.json is an ordinary file. ".part" and "a.part" do not have the form of a
    // partial name.
    for (std::string key : {"train/manifest.json", "a.part", ".part", "x/.hidden", "manifest.json.bak"}) {
        ManifestRecords now = records_of("{\"files\": {\"" + key + "\": {\"url\": \"u\", \"etag\": 1}}}");
        EXPECT_NO_THROW(compare_manifests(nullptr, now)) << key;
    }
    // An earlier manifest written before such keys were refused: its file is the copy's own now.
    ManifestRecords old = records_of("{\"files\": {\"configuration.yaml\": {\"etag\": 1}}}", ManifestRecords::Keep::etags);
    // The key is not listed as gone, since that would make the pull delete its own configuration
    // file.
    EXPECT_TRUE(compare_manifests(&old, records_of("{\"files\": {}}")).gone.empty());
}

// Keys are kept, found and checked in the form the kernel reads; the spelling stays for messages.
TEST(ManifestRecords, KeysAreCheckedInThePlainFormTheKernelReads) {
    // Empty and "." components are dropped along with a leading slash, but ".." stays so that the
    // folder rule can still refuse it. A trailing "." leaves a trailing slash, which marks a key
    // that names no file: "a/." becomes "a/", and "." becomes "/".
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"a/b", "a/b"}, {"./a", "a"}, {"a//b", "a/b"}, {"a/./b", "a/b"}, {".//./a/./", "a/"}, {"/a", "a"},
        {"a/.", "a/"}, {".", "/"}, {"", ""}, {"./..", ".."}, {".a/.b", ".a/.b"}, {"a/..b", "a/..b"}};
    for (const auto& [key, expected] : plain) EXPECT_EQ(plain_key(key), expected) << key;

    // Compares a manifest with these entries against nothing and returns the text of the refusal,
    // or an empty string if it was accepted.
    auto refusal = [](const std::string& files) -> std::string {
        try {
            compare_manifests(nullptr, records_of("{\"files\": {" + files + "}}"));
        } catch (const PathRefused& e) {
            return e.what();
        }
        return "";
    };
    auto entry = [](const std::string& key) { return "\"" + key + "\": {\"url\": \"u\", \"etag\": 1}"; };
    EXPECT_EQ(refusal(entry("./configuration.yaml")),
              "dataset file path \"./configuration.yaml\" names a file the pulled copy keeps for itself");
    for (std::string key : {".//.pull.lock", "x/../manifest.json", "/old_manifest.json", "./.pull-in-flux/",
                            "a//.b.part", "./manifest.json/x"})
        EXPECT_NE(refusal(entry("ok") + ", " + entry(key)), "") << key;
    EXPECT_EQ(refusal(entry("a/b") + ", " + entry("./a//b")), "dataset file paths \"a/b\" and \"./a//b\" name the same file");
    // One path cannot be both a file and a folder on disk. The clash is found although another key
    // stands between the two, and in the next case although the longer key is listed first; the
    // message names the file before the path below it.
    EXPECT_EQ(refusal(entry("a") + ", " + entry("x") + ", " + entry("./a/b")),
              "dataset file path \"a\" names a folder of \"./a/b\": it cannot be both");
    EXPECT_EQ(refusal(entry("d/e/f") + ", " + entry("d//e")), "dataset file path \"d//e\" names a folder of \"d/e/f\": it cannot be both");
    // "ab/c" begins with the letter of key "a" but does not lie below it, so no clash is reported.
    EXPECT_EQ(refusal(entry("a") + ", " + entry("a") + ", " + entry("ab/c")), "");  // one key repeated: JSON's last value
    // A key is shown by its first 200 characters.
    std::string message = refusal(entry(std::string(300, 'k') + "/."));
    EXPECT_EQ(message, "dataset file path \"" + std::string(200, 'k') + "...\" names no file");

    // Old and new spellings of one file are one key: nothing leaves, nothing is new.
    using S = ManifestComparison::State;
    ManifestRecords old = records_of("{\"files\": {\"./x/a\": {\"etag\": 1}, \"y\": {\"etag\": 1}, \"./y\": {\"etag\": 1}}}",
                                     ManifestRecords::Keep::etags);
    ManifestRecords now = records_of("{\"files\": {" + entry("x//a") + ", " + entry("y") + "}}");
    ManifestComparison comparison = compare_manifests(&old, now);
    // "y" was spelt two ways before: which content it got is not known, so it is fetched again.
    EXPECT_EQ(comparison.state, (std::vector<uint8_t>{S::same, S::changed}));
    EXPECT_TRUE(comparison.gone.empty());
    // Lookups and paths use the plain key, messages the spelling of the manifest.
    EXPECT_EQ(now.key(0), "x/a");
    EXPECT_EQ(now.written_key(0), "x//a");
    EXPECT_EQ(now.written_key(1), "y");
    // Keys in such a set are each ended by a zero byte, so the length is passed: 5 characters and
    // the zero make 6. Without it the string would stop before the zero. The lookup finds "x/a"
    // although the set holds "./x/a".
    KeySet distrusted(std::string("./x/a\0", 6));
    EXPECT_TRUE(distrusted.contains("x/a"));
}

TEST(ManifestRecords, KeysAnInterruptedPullMayHaveChangedAreFetchedOrRemoved) {
    using S = ManifestComparison::State;
    ManifestRecords old = records_of("{\"files\": {\"a\": {\"etag\": 1}, \"b\": {\"etag\": 1}, \"c\": {\"etag\": 1}}}",
                                     ManifestRecords::Keep::etags);
    ManifestRecords now = records_of(
        "{\"files\": {\"a\": {\"url\": \"u\", \"etag\": 1}, \"b\": {\"url\": \"u\", \"etag\": 1}, "
        "\"d\": {\"url\": \"u\", \"etag\": 1}}}");
    // The record's own keys that name no file of the copy are skipped.
    KeySet distrusted(std::string("a\0c\0e\0../evil\0manifest.json\0d\0", 30));
    ManifestComparison comparison = compare_manifests(&old, now, &distrusted);
    // a has the same etag on both sides but is in the record, so its content on disk is in doubt
    // and it counts as changed; b is not in the record and stays the same. c is at index 2 of the
    // earlier manifest and gone from the new one, while e is in neither and therefore stray.
    EXPECT_EQ(comparison.state, (std::vector<uint8_t>{S::changed, S::same, S::added}));
    EXPECT_EQ(comparison.gone, (std::vector<uint32_t>{2}));
    EXPECT_EQ(comparison.stray, (std::vector<std::string_view>{"e"}));
    // Keys to fetch come first, changed and added ones alike, then the gone ones and the stray
    // ones. The result has the same zero-ended form as the set above, so it can serve as the next
    // in-flux record.
    EXPECT_EQ(changing_keys(&old, now, comparison), std::string("a\0d\0c\0e\0", 8));
    // A first pull that was interrupted: nothing earlier, its keys stray unless listed again.
    comparison = compare_manifests(nullptr, now, &distrusted);
    // With no earlier manifest there is nothing for c to be gone from, so it joins e as stray. The
    // listed keys are added whether or not the record names them.
    EXPECT_EQ(comparison.state, (std::vector<uint8_t>{S::added, S::added, S::added}));
    EXPECT_EQ(comparison.stray, (std::vector<std::string_view>{"c", "e"}));
    KeySet every;
    // Puts every earlier key in doubt without naming any, the state that a damaged record leads
    // to: b is now fetched again too.
    every.all = true;
    comparison = compare_manifests(&old, now, &every);
    EXPECT_EQ(comparison.state, (std::vector<uint8_t>{S::changed, S::changed, S::added}));
}

TEST(Pull, PlanCountsAndLeavesRemovalsToTheEnd) {
    TempFolder tmp;
    const std::string copy = tmp / "copy";
    write(copy + "/gone.txt", "old");
    write(copy + "/a/changed.txt", "old");
    write(copy + "/a/same.txt", "same");
    // The etag is inserted as raw JSON, so a string etag has to bring its own quotes, as "\"x\""
    // does below.
    auto file = [](const std::string& key, const std::string& etag) {
        return "\"" + key + "\": {\"url\": \"http://h/" + key + "\", \"etag\": " + etag + "}";
    };
    ManifestRecords old = records_of("{\"files\": {" + file("gone.txt", "1") + ", " + file("never-here.txt", "1") + ", " +
                                         file("a/changed.txt", "1") + ", " + file("a/same.txt", "1") + ", " +
                                         file("a/changed-missing.txt", "1") + ", " +
                                         file("unchanged-missing.txt", "\"x\"") + "}}",
                                     ManifestRecords::Keep::etags);
    ManifestRecords now = records_of("{\"files\": {" + file("a/changed.txt", "2") + ", " + file("a/same.txt", "1.0") +
                                     ", " + file("b/c/new.txt", "1") + ", " + file("a/changed-missing.txt", "2") + ", " +
                                     file("unchanged-missing.txt", "\"x\"") + "}}");
    ManifestComparison comparison = compare_manifests(&old, now);
    EXPECT_EQ(comparison.gone, (std::vector<uint32_t>{0, 1}));
    PullPlan plan = prepare_pull(copy, &old, now, comparison);
    // Counts follow what is on disk, not just the two manifests: a/changed-missing.txt has a new
    // etag but no file in the copy, so it is fetched without counting as modified. An unchanged
    // etag gives no download even if the file is absent, so index 4 is not in the list.
    EXPECT_EQ(plan.new_count, 1);
    EXPECT_EQ(plan.deleted_count, 0);
    EXPECT_EQ(plan.modified_count, 1);
    EXPECT_EQ(plan.downloads, (std::vector<uint32_t>{0, 2, 3}));
    EXPECT_EQ(record_path(copy, now, plan.downloads[1]), copy + "/b/c/new.txt");
    EXPECT_EQ(now.url(plan.downloads[1]), "http://h/b/c/new.txt");
    // The folders of the downloads are made while planning, so the downloads find them in place.
    EXPECT_TRUE(fs::is_folder(copy + "/b/c"));
    // Until the downloads are complete the copy keeps what it had.
    EXPECT_EQ(read(copy + "/gone.txt"), "old");
    EXPECT_EQ(read(copy + "/a/changed.txt"), "old");
    EXPECT_EQ(plan.leaving.size(), 2u);  // never-here.txt too: it is looked for at the end
    // The second part of the pull, to be called once the downloads are complete. Only gone.txt was
    // there to remove, so the count goes from 0 to 1.
    finish_pull(plan);
    EXPECT_EQ(plan.deleted_count, 1);
    EXPECT_FALSE(fs::exists(copy + "/gone.txt"));
    EXPECT_TRUE(fs::exists(copy + "/a/same.txt"));

    // A file that left the dataset where a folder of the new manifest goes is removed at once.
    const std::string other = tmp / "other";
    write(other + "/b", "old file where a folder goes");
    old = records_of("{\"files\": {" + file("b", "1") + "}}", ManifestRecords::Keep::etags);
    // The new manifest needs a folder b where the old file b lies. Waiting until the end would
    // make creating b/c impossible, so the file goes during planning and is counted right there.
    PullPlan in_the_way = prepare_pull(other, &old, now, compare_manifests(&old, now));
    EXPECT_EQ(in_the_way.deleted_count, 1);
    EXPECT_EQ(in_the_way.leaving.size(), 0u);
    EXPECT_TRUE(fs::is_folder(other + "/b/c"));

    // Files that left the dataset below a folder whose name a new file takes go at once, with
    // the folders they leave empty; a folder that holds a file of the user's stays.
    const std::string third = tmp / "third";
    write(third + "/b/x/y/z.txt", "old");
    write(third + "/b/x/w.txt", "old");
    write(third + "/u/v.txt", "old");
    write(third + "/u/mine.txt", "the user's");
    old = records_of("{\"files\": {" + file("b/x/y/z.txt", "1") + ", " + file("b/x/w.txt", "1") + ", " +
                         file("u/v.txt", "1") + "}}",
                     ManifestRecords::Keep::etags);
    // Now b/x and u are to be files, where the copy has folders. The three old files below them
    // are removed while planning. b/x ends up empty and goes too, b stays because the new file
    // lies in it, and u stays because of mine.txt.
    ManifestRecords taking = records_of("{\"files\": {" + file("b/x", "1") + ", " + file("u", "1") + "}}");
    PullPlan replaced = prepare_pull(third, &old, taking, compare_manifests(&old, taking));
    EXPECT_EQ(replaced.deleted_count, 3);
    EXPECT_EQ(replaced.leaving.size(), 0u);
    EXPECT_FALSE(fs::exists(third + "/b/x"));
    EXPECT_TRUE(fs::is_folder(third + "/b"));
    EXPECT_EQ(read(third + "/u/mine.txt"), "the user's");

    // A first pull: everything is new and fetched, nothing removed.
    PullPlan first = prepare_pull(copy, nullptr, now, compare_manifests(nullptr, now));
    // Without an earlier manifest the files on disk are not trusted: a/same.txt is there, yet it
    // is fetched and counted as new like the other four.
    EXPECT_EQ(first.new_count, 5);
    EXPECT_EQ(first.deleted_count + first.modified_count, 0);
    EXPECT_EQ(first.downloads.size(), 5u);
    EXPECT_TRUE(fs::exists(copy + "/a/same.txt"));
}

// The removals at the end run a few at once: each leaving file that exists is removed and
// counted once, those already gone are not counted.
TEST(Pull, FinishRemovesEveryLeavingFileOnce) {
    TempFolder tmp;
    PullPlan plan;
    for (int i = 0; i < 500; ++i) {
        std::string path = tmp / ("f" + std::to_string(i));
        // Every fifth file is listed but never written: 100 of the 500 are missing, so 400
        // removals are to be counted.
        if (i % 5 != 0) write(path, "x");
        plan.leaving.push_back(path);
    }
    plan.deleted_count = 3;  // removed earlier, in the plan
    finish_pull(plan);
    // The removals are added to what the plan had counted already, 3 + 400; starting again from
    // zero would lose the files removed during planning.
    EXPECT_EQ(plan.deleted_count, 3 + 400);
    EXPECT_TRUE(fs::list_names(tmp.path()).empty());
    EXPECT_EQ(plan.leaving.size(), 0u);
}

TEST(Parallel, EveryItemOnceAndTheFirstFailureStopsTheRest) {
    // Covers no items, one, a few more than the four workers, and many more. One counter per item
    // shows a repeated item as well as a skipped one, which a single total could not.
    for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
        std::vector<std::atomic<int>> runs(count);
        orvex::for_each_parallel(count, 4, [&](size_t i) { runs[i].fetch_add(1); });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
    }
    std::atomic<size_t> started{0};
    try {
        orvex::for_each_parallel(100000, 4, [&](size_t i) {
            started.fetch_add(1);
            if (i == 10) throw std::runtime_error("item 10");
            // Each item takes a moment, as a removal does: a throw (slow under sanitizers) is
            // seen long before the others could run every item.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        });
        ADD_FAILURE() << "no failure raised";
    } catch (const std::runtime_error& error) {
        // The failure is thrown on a worker thread but has to arrive at the caller, with its type
        // and message.
        EXPECT_STREQ(error.what(), "item 10");
    }
    // Items already running may finish after the failure, so the exact number is open; it just has
    // to fall short of the whole.
    EXPECT_LT(started.load(), 100000u);
}

// The downloads of a pull from a peer on 127.0.0.1, with unnamed files and with partial names:
// every file appears whole under its own name (an existing one replaced), a failed reply is
// tried again, and a pull stopped midway leaves nothing of the file it was fetching.
TEST(Pull, FilesTakeTheirNamesOnlyWhenWhole) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "partial names");
        TempFolder tmp;
        const std::string copy = tmp / "copy";
        write(copy + "/a/old.txt", "old content, longer than the new");
        std::atomic<int> flaky_replies{0};
        std::atomic<bool> stalled{false};
        // Plays the server. The path is cut out of the request line after "GET ", from index 4 up
        // to the next space. Replies depend on the path, so the order in which requests arrive
        // does not matter.
        orvex::testing::Peer peer([&](int fd, const std::string& request) {
            std::string path = request.substr(4, request.find(' ', 4) - 4);
            // The first three requests for this file fail and the fourth succeeds, which is where
            // the four replies and the two retry lines checked below come from.
            if (path == "/flaky.txt" && flaky_replies++ < 3)
                return orvex::testing::Peer::send_all(fd, orvex::testing::Peer::reply(500, "no"));
            if (path == "/stalled.bin") {  // half of the body, then nothing until the client goes
                // The header announces 100 bytes and just 50 follow, so the client keeps waiting
                // with an unfinished file until the pull is stopped.
                orvex::testing::Peer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" +
                                                       std::string(50, 's'));
                stalled = true;
                char byte;
                ::recv(fd, &byte, 1, 0);
                return;
            }
            orvex::testing::Peer::send_all(fd, orvex::testing::Peer::reply(200, "content of " + path));
        });
        std::string files;
        // The stalled file is listed last: with one download at a time, the other four are
        // complete by the time it hangs, which the check for four completed files relies on.
        for (std::string key : {"a/old.txt", "a/new.txt", "b/c/deep.txt", "flaky.txt", "stalled.bin"})
            files += (files.empty() ? "\"" : ", \"") + key + "\": {\"url\": \"" + peer.url("/" + key) +
                     "\", \"etag\": 1}";
        auto now = std::make_shared<ManifestRecords>(records_of("{\"files\": {" + files + "}}"));
        PullPlan plan = prepare_pull(copy, nullptr, *now, compare_manifests(nullptr, *now));
        int notify = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        {
            // One download at a time: the peer answers one connection at a time.
            ThreadedPull pull(PullFiles(now, copy, plan.downloads), 1, 1, 5, 0.05, notify, unnamed);
            pull.start();
            // Midway: the peer has sent half of the stalled file, and the client has taken its head
            // (the partial name is opened on the writer's thread, a little after the head came).
            auto midway = [&] {
                // The partial name is asked for only when unnamed files are off, because an
                // unnamed file has no entry in the folder to look for.
                return stalled && pull.completed() == 4 && (unnamed || fs::exists(copy + "/.stalled.bin.part"));
            };
            // Polling with a limit keeps a pull that never gets this far from hanging the test;
            // the assertion after the loop then reports it.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!midway() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(midway());
            EXPECT_FALSE(pull.failure());
            // The first retry goes unsaid, each later one says why.
            EXPECT_EQ(pull.take_lines(), std::vector<std::string>(
                                             2, "couldn't download flaky.txt (HTTP status 500): trying again in 0.05 seconds"));
            // The unfinished content shows up under its partial name or not at all, depending on
            // the mode, and never under the final name.
            EXPECT_EQ(fs::exists(copy + "/.stalled.bin.part"), !unnamed);
            EXPECT_FALSE(fs::exists(copy + "/stalled.bin"));
        }  // stopped midway
        ::close(notify);
        EXPECT_EQ(read(copy + "/a/old.txt"), "content of /a/old.txt");
        EXPECT_EQ(read(copy + "/a/new.txt"), "content of /a/new.txt");
        EXPECT_EQ(read(copy + "/b/c/deep.txt"), "content of /b/c/deep.txt");
        EXPECT_EQ(read(copy + "/flaky.txt"), "content of /flaky.txt");
        EXPECT_EQ(flaky_replies.load(), 4);
        auto names = [](const std::string& folder) {
            std::vector<std::string> list = fs::list_names(folder);
            std::sort(list.begin(), list.end());
            return list;
        };
        EXPECT_EQ(names(copy + "/a"), (std::vector<std::string>{"new.txt", "old.txt"}));
        // Neither the stalled file nor its partial is left behind, so ending the pull early cleans
        // up in both modes.
        EXPECT_EQ(names(copy), (std::vector<std::string>{"a", "b", "flaky.txt"}));
    }
}

// What waiting cannot clear ends the pull at once with one line naming the file and the cause:
// a URL libcurl may not fetch, a folder gone, a name too long.
TEST(Pull, FailuresThatWaitingCannotClearEndThePull) {
    // This peer answers any request with success, so the failures below come from the client's
    // side.
    orvex::testing::Peer peer([](int fd, const std::string&) {
        orvex::testing::Peer::send_all(fd, orvex::testing::Peer::reply(200, "content"));
    });
    const std::string long_name(300, 'n');
    // Just the end of the message is compared, since the part before it may hold the path of the
    // scratch folder, which differs from run to run.
    struct Case {
        std::string key, url, ending;
        bool remove_folder;
    };
    const std::vector<Case> cases = {
        {"a/x.txt", "file:///etc/hostname", "couldn't download a/x.txt from file:///etc/hostname: Unsupported protocol",
         false},
        {"gone/x.txt", peer.url("/x.txt"), "/gone/x.txt: No such file or directory", true},
        // A key is shown by its first 200 characters.
        {"b/" + long_name, peer.url("/x.txt"), "/b/" + long_name.substr(0, 198) + "...: File name too long", false},
    };
    for (bool unnamed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key + (unnamed ? " (unnamed files)" : " (partial names)"));
            TempFolder tmp;
            const std::string copy = tmp / "copy";
            auto now = std::make_shared<ManifestRecords>(
                records_of("{\"files\": {\"" + c.key + "\": {\"url\": \"" + c.url + "\", \"etag\": 1}}}"));
            PullPlan plan = prepare_pull(copy, nullptr, *now, compare_manifests(nullptr, *now));
            // Planning has just made this folder. Removing it afterwards means that the file
            // cannot be created even though its download would succeed.
            if (c.remove_folder) fs::remove_tree(copy + "/gone");
            int notify = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            ThreadedPull pull(PullFiles(now, copy, plan.downloads), 4, 2, 5, 0.05, notify, unnamed);
            pull.start();
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The pull has to finish by itself because of the failure; a retry without end would
            // run into the limit and fail the assertion below.
            while (!pull.finished() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(pull.finished());
            ::close(notify);
            ASSERT_TRUE(pull.failure());
            try {
                std::rethrow_exception(pull.failure());
            } catch (const PullFileError& error) {
                std::string what = error.what();
                // The smaller of the two lengths is taken so that a message shorter than the
                // expected ending gives a readable mismatch instead of an exception from substr.
                EXPECT_EQ(what.substr(what.size() - std::min(what.size(), c.ending.size())), c.ending);
                EXPECT_EQ(what.find('\n'), std::string::npos);
            }
            EXPECT_EQ(pull.completed(), 0u);
        }
    }
}

TEST(PullRun, AnEarlierManifestThatCannotBeReadCountsAsNone) {
    // The text stops inside a key, as a file does whose writing was cut off. No exception gets
    // out: the result is simply empty, as for a missing file, and the pull goes on without an
    // earlier manifest.
    ManifestFileOnDisk cut("{\"files\": {\"a.txt\": {\"url\": \"u\", \"etag\": 1}, \"b.t");
    EXPECT_FALSE(read_earlier_manifest(cut.path));
    EXPECT_FALSE(read_earlier_manifest(cut.path + ".missing"));
    ManifestFileOnDisk whole("{\"files\": {\"a.txt\": {\"url\": \"u\", \"etag\": 1}}}");
    std::optional<ManifestRecords> earlier = read_earlier_manifest(whole.path);
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->key(0), "a.txt");
    EXPECT_EQ(earlier->url(0), "");  // not kept
    // Valid JSON of the wrong shape is damaged as well.
    for (std::string text : {"{\"classes\": []}", "[1]", "{\"files\": 3}", "{\"files\": {\"a\": 3}}",
                             "{\"files\": {\"a\": {\"url\": \"u\"}}}", "{\"files\": {\"\\udcff\": {\"etag\": 1}}}"}) {
        ManifestFileOnDisk wrong(text);
        EXPECT_FALSE(read_earlier_manifest(wrong.path)) << text;
    }
}

TEST(PullRun, TheInFluxRecordAndTheLock) {
    TempFolder tmp;
    const std::string copy = tmp / "copy";
    write(copy + "/x", "");
    CopyManifests names(copy);
    EXPECT_FALSE(read_in_flux(names.in_flux));
    // The two keys and their closing zero bytes make 10 characters: 7 + 1 + 1 + 1.
    write_in_flux(names.in_flux, std::string("a/b.jpg\0c\0", 10));
    std::optional<KeySet> keys = read_in_flux(names.in_flux);
    ASSERT_TRUE(keys);
    EXPECT_FALSE(keys->all);
    EXPECT_EQ(keys->keys(), (std::vector<std::string_view>{"a/b.jpg", "c"}));
    EXPECT_FALSE(fs::exists(names.in_flux + ".part") || fs::exists(copy + "/..pull-in-flux.part"));
    // The last key has no closing zero byte, so the list cannot be known to be complete. The
    // record then counts as naming every key, which leads to needless downloads at worst but never
    // to a stale file being kept. A file with other content is treated the same way.
    write(names.in_flux, "orvex pull in flux 1\na/b");  // cut short
    ASSERT_TRUE(read_in_flux(names.in_flux));
    EXPECT_TRUE(read_in_flux(names.in_flux)->all);
    write(names.in_flux, "something else");
    EXPECT_TRUE(read_in_flux(names.in_flux)->all);

    // Completing the copy: the manifest takes its name, the record and the earlier manifest go.
    write(names.partial, "{}");
    write(names.earlier, "{}");
    complete_copy(names);
    EXPECT_EQ(read(names.manifest), "{}");
    EXPECT_FALSE(fs::exists(names.partial) || fs::exists(names.in_flux) || fs::exists(names.earlier));

    std::optional<CopyLock> first = CopyLock::take(names.lock);
    ASSERT_TRUE(first);
    // A second attempt is refused even within the same process. The lock belongs to the object, so
    // resetting it lets the next attempt succeed.
    EXPECT_FALSE(CopyLock::take(names.lock));
    first.reset();
    EXPECT_TRUE(CopyLock::take(names.lock));
}

// The wait of a pull (and of an install or removal): it says once that it waits, gets the lock
// once the holder lets go, and takes a lock file it cannot lock for an error, never for busy.
TEST(PullRun, TheWaitForALockSaysSoOnceAndFailsOnWhatCannotBeLocked) {
    TempFolder tmp;
    std::string path = tmp / ".pull.lock";
    std::optional<orvex::FileLock> held = orvex::FileLock::take(path);
    ASSERT_TRUE(held);
    int told = 0;
    // The callback runs when the first attempt finds the lock taken; building the object does not
    // call it.
    orvex::LockWait wait(path, [&] { ++told; });
    EXPECT_FALSE(wait.attempt());
    EXPECT_FALSE(wait.attempt());
    EXPECT_EQ(told, 1);
    held.reset();
    EXPECT_TRUE(wait.attempt());
    EXPECT_EQ(told, 1);

    fs::create_folders(tmp / "folder");
    // A folder cannot be opened as a lock file. Reporting that as busy would make the caller wait
    // for something that never clears, so it is thrown, and the waiting message stays unsaid: the
    // count is still 1.
    orvex::LockWait unlockable(tmp / "folder", [&] { ++told; });
    EXPECT_THROW(unlockable.attempt(), orvex::OsError);
    EXPECT_EQ(told, 1);
}

TEST(PullRun, PartialFilesOfAKilledPullGoWhateverTheNextManifestLists) {
    TempFolder tmp;
    const std::string copy = tmp / "copy";
    write(copy + "/a/.b.jpg.part", "half");
    write(copy + "/a/b.jpg", "whole");
    write(copy + "/.left.txt.part", "half");              // its key left the dataset since
    write(copy + "/c/.d.part", "a file of the dataset");  // listed itself
    write(tmp / ".outside.part", "not the copy's");
    // The manifest the killed pull left behind tells which partial names it may have used: a/b.jpg
    // gives a/.b.jpg.part. c/d would give c/.d.part, but that name is listed as a dataset file
    // itself and so is kept. "../outside" leads out of the copy and is passed over, and
    // never/fetched.jpg has no partial to remove.
    write(copy + "/.manifest.json.part",
          "{\"files\": {\"a/b.jpg\": {}, \"left.txt\": {}, \"c/d\": {}, \"c/.d.part\": {}, \"../outside\": {}, "
          "\"never/fetched.jpg\": {}}}");
    remove_stale_partials(copy, copy + "/.manifest.json.part");
    EXPECT_FALSE(fs::exists(copy + "/a/.b.jpg.part"));
    EXPECT_FALSE(fs::exists(copy + "/.left.txt.part"));
    EXPECT_EQ(read(copy + "/a/b.jpg"), "whole");
    EXPECT_EQ(read(copy + "/c/.d.part"), "a file of the dataset");
    EXPECT_TRUE(fs::exists(tmp / ".outside.part"));
    // One cut short by the kill (its pull had fetched nothing yet) is no error.
    write(copy + "/.manifest.json.part", "{\"files\": {\"a/b.jpg\": {");
    EXPECT_NO_THROW(remove_stale_partials(copy, copy + "/.manifest.json.part"));
}
