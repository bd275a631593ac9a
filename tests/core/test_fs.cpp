/*
 * Exercises file-system helpers, text and YAML reading and writing, a keyed store, zip archives,
 * image headers and a background write-back, mostly against real files. Cases that need a disk run
 * in a new folder under /tmp, which is removed with its content afterwards, so they share nothing
 * and can run in any order. Failures of system calls are compared by errno value, while refusals
 * of content are compared by exception type or message. Several cases put a file, link or leftover
 * in the way first, then check both the error and that the existing content was not harmed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/fs/archive.hpp"
#include "core/fs/files.hpp"
#include "core/fs/image_size.hpp"
#include "core/fs/shelf_store.hpp"
#include "core/fs/text.hpp"
#include "core/fs/write_back.hpp"
#include "core/fs/yaml.hpp"
#include "core/fs/yaml_read.hpp"

namespace fs = orvex::fs;
namespace yaml = orvex::fs::yaml;

namespace {

// GoogleTest builds a new object of this class for each test, so `root` is a different folder
// every time. The helpers take names relative to it, while the functions under test get full paths
// through path().
class FsScratch : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvex-fs-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_tree(root); }

    std::string path(const std::string& name) const { return root + "/" + name; }
    // The folder of `name` must exist already: a stream that could not open drops the content
    // without an error. The temporary stream closes at the end of the statement, so the next line
    // of a test sees the whole content.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
    }
    // A file that is missing reads as empty text, so comparing with "" alone does not prove that
    // the file exists.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Gives the errno value an OsError carries, or 0 when the step returns normally. Another
    // exception type passes through and fails the test, so a wrong kind of error is not mistaken
    // for a code.
    int error_of(const std::function<void()>& step) const {
        try {
            step();
        } catch (const orvex::OsError& e) {
            return e.code().value();
        }
        return 0;
    }

    std::string root;
};

}  // namespace

TEST_F(FsScratch, CreateFoldersMakesEveryLevelAndRefusesAFileInTheWay) {
    fs::create_folders(path("a/b/c"));
    // The repeated call must return normally: folders that are already there are no error.
    fs::create_folders(path("a/b/c"));
    EXPECT_TRUE(fs::is_folder(path("a/b/c")));
    write("file", "x");
    // A file as the last component gives EEXIST, a file in the middle of the path ENOTDIR.
    EXPECT_EQ(error_of([&] { fs::create_folders(path("file")); }), EEXIST);
    EXPECT_EQ(error_of([&] { fs::create_folders(path("file/sub")); }), ENOTDIR);
}

TEST_F(FsScratch, CopyTreeKeepsModesAndTimesFollowsLinksAndRefusesAnExistingDestination) {
    fs::create_folders(path("src/sub"));
    write("src/sub/run.sh", "#!/bin/sh\n");
    ::chmod(path("src/sub/run.sh").c_str(), 0750);
    // The first entry is the access time, the second the modification time. Their nanoseconds
    // differ, 5 and 7, so a copy that swaps the two or rounds to whole seconds fails the check for
    // 7 below.
    struct timespec times[2] = {{1000000000, 5}, {1000000000, 7}};
    ::utimensat(AT_FDCWD, path("src/sub/run.sh").c_str(), times, 0);
    write("outside.txt", "linked");
    // The target lies outside the copied folder, so its content can only arrive in the copy if the
    // link is followed.
    ASSERT_EQ(::symlink(path("outside.txt").c_str(), path("src/link.txt").c_str()), 0);

    // `deep` does not exist yet, so the copy also has to make the parents of its destination.
    fs::copy_tree(path("src"), path("deep/dst"));
    struct stat st {};
    ASSERT_EQ(::stat(path("deep/dst/sub/run.sh").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
    // lstat looks at the entry itself; stat would report a regular file even if the copy had made
    // a link.
    ASSERT_EQ(::lstat(path("deep/dst/link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read("deep/dst/link.txt"), "linked");

    fs::create_folders(path("empty"));
    // Even an empty folder counts as an existing destination, and the listing after it shows that
    // nothing was copied before the refusal.
    EXPECT_EQ(error_of([&] { fs::copy_tree(path("src"), path("empty")); }), EEXIST);
    EXPECT_EQ(fs::list_names(path("empty")).size(), 0u);
    EXPECT_EQ(error_of([&] { fs::copy_tree(path("missing"), path("x")); }), ENOENT);
}

TEST_F(FsScratch, CopyContentReplacesButNeverTruncatesItsOwnSource) {
    write("a", "new");
    write("b", "old content");
    fs::copy_content(path("a"), path("b"));
    EXPECT_EQ(read("b"), "new");
    // `alias` and `a` are one file under two names. Opening the destination with truncation would
    // empty the source before a byte was read, so the copy must notice this first and leave "new"
    // in place.
    ASSERT_EQ(::symlink(path("a").c_str(), path("alias").c_str()), 0);
    EXPECT_EQ(error_of([&] { fs::copy_content(path("a"), path("alias")); }), EINVAL);
    EXPECT_EQ(read("a"), "new");
    fs::create_folders(path("dir"));
    EXPECT_EQ(error_of([&] { fs::copy_content(path("a"), path("dir")); }), EISDIR);
    EXPECT_EQ(error_of([&] { fs::copy_content(path("a"), path("nowhere/b")); }), ENOENT);
}

TEST_F(FsScratch, RemoveTreeRemovesLinksWithoutFollowingThem) {
    fs::create_folders(path("keep"));
    write("keep/precious", "p");
    fs::create_folders(path("tree/sub"));
    write("tree/sub/f", "f");
    // This link sits inside the removed tree and must go as an entry of its own, leaving the
    // folder it leads to whole.
    ASSERT_EQ(::symlink(path("keep").c_str(), path("tree/sub/to-keep").c_str()), 0);
    fs::remove_tree(path("tree"));
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_EQ(read("keep/precious"), "p");
    // A link given as the tree itself is refused with ENOTDIR, neither followed nor treated as a
    // folder.
    ASSERT_EQ(::symlink(path("keep").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(error_of([&] { fs::remove_tree(path("link")); }), ENOTDIR);
    EXPECT_EQ(error_of([&] { fs::remove_tree(path("missing")); }), ENOENT);
}

TEST_F(FsScratch, MoveIntoRefusesAnExistingName) {
    fs::create_folders(path("to"));
    write("a.txt", "a");
    write("to/a.txt", "there");
    // A plain rename would silently replace the file of that name, so the refusal has to come with
    // the old content still there.
    EXPECT_EQ(error_of([&] { fs::move_into(path("a.txt"), path("to")); }), EEXIST);
    EXPECT_EQ(read("to/a.txt"), "there");
    write("b.txt", "b");
    fs::move_into(path("b.txt"), path("to/"));
    EXPECT_EQ(read("to/b.txt"), "b");
    EXPECT_FALSE(fs::exists(path("b.txt")));
}

TEST_F(FsScratch, AnUnnamedFileIsSeenOnlyOnceNamedAndReplacesWhatIsThere) {
    int fd = fs::open_unnamed(root);
    // A negative descriptor means only that the file system lacks the feature. Other failures
    // throw, as the missing folder at the end of this test shows.
    if (fd < 0) GTEST_SKIP() << "this file system has no unnamed files";
    ASSERT_EQ(::write(fd, "new", 3), 3);
    EXPECT_TRUE(fs::list_names(root).empty());
    write("a.jpg", "old content");
    // A leftover under the temporary name must neither block the naming nor survive it: the
    // listing below holds a.jpg alone.
    write(".a.jpg.part", "left by an earlier run");
    fs::name_unnamed(fd, path("a.jpg"), path(".a.jpg.part"));
    ::close(fd);
    EXPECT_EQ(read("a.jpg"), "new");
    EXPECT_EQ(fs::list_names(root), std::vector<std::string>{"a.jpg"});

    // This time nothing stands at the final name and nothing was written, so naming the file must
    // create an empty one.
    fd = fs::open_unnamed(root);
    ASSERT_GE(fd, 0);
    fs::name_unnamed(fd, path("b.jpg"), path(".b.jpg.part"));
    ::close(fd);
    EXPECT_EQ(read("b.jpg"), "");
    fd = fs::open_unnamed(root);
    ::close(fd);  // closed unnamed: nothing is left of it
    // The two are a.jpg and b.jpg.
    EXPECT_EQ(fs::list_names(root).size(), 2u);
    EXPECT_EQ(error_of([&] { fs::open_unnamed(path("missing")); }), ENOENT);
}

TEST(FsNames, BaseNameAndJoin) {
    // A trailing slash is ignored when the last component is taken, and join() does not double
    // one.
    EXPECT_EQ(fs::base_name("a/b/"), "b");
    EXPECT_EQ(fs::base_name("b.txt"), "b.txt");
    EXPECT_EQ(fs::join("a/", "b"), "a/b");
    EXPECT_EQ(fs::join("a", "b"), "a/b");
}

TEST(FsNames, TemporaryPathIsAHiddenNameBesideTheFile) {
    EXPECT_EQ(fs::temporary_path("/copy/a/b.jpg", ".part"), "/copy/a/.b.jpg.part");
    // A bare name has no folder part, and the result must not gain one.
    EXPECT_EQ(fs::temporary_path("b.jpg", ".part"), ".b.jpg.part");
    EXPECT_EQ(fs::temporary_path("/w/model.pt", ".42.partial"), "/w/.model.pt.42.partial");
}

// A temporary name beside a file of every length up to the kernel's limit, in one byte and in
// multi-byte characters: hidden, no longer than the file's own name once that is long, UTF-8
// where the name is, distinct for distinct names, and creatable wherever the name is.
TEST_F(FsScratch, AFittingTemporaryNameFitsWhereverItsFileDoes) {
    const std::string suffix = ".orvex-resume";
    std::set<std::string> seen;
    // Characters of one, two and three bytes, so a name shortened at an arbitrary byte would split
    // a character and fail the UTF-8 check.
    for (const std::string unit : {"a", "\xc3\xa9", "\xe2\x82\xac"}) {
        for (size_t length = unit.size(); length <= 255; length += unit.size()) {
            std::string name;
            while (name.size() < length) name += unit;
            std::string made = fs::fitting_temporary_path(path(name), suffix);
            ASSERT_EQ(made.rfind(root + "/.", 0), 0u) << made;
            std::string base = made.substr(root.size() + 1);
            // Short names get room up to 64 bytes, since the dot and the 13-byte suffix alone
            // outgrow a one-byte name. A longer name sets its own limit: a 255-byte name must be
            // shortened to make room for both.
            EXPECT_LE(base.size(), std::max<size_t>(name.size(), 64)) << name.size();
            EXPECT_TRUE(fs::valid_utf8(base)) << base;
            EXPECT_EQ(base.substr(base.size() - suffix.size()), suffix);
            // The set spans all units and lengths, so two names shortened to the same text are
            // caught wherever they occur.
            EXPECT_TRUE(seen.insert(base).second) << base;
            // The kernel is the judge of the length here, and O_EXCL also fails if the name is
            // already taken.
            int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            EXPECT_GE(fd, 0) << base.size() << ": " << std::strerror(errno);
            if (fd >= 0) ::close(fd);
            ::unlink(made.c_str());
        }
    }
    // Two long names that differ only at their end get different names.
    std::string a(200, 'n'), b = a;
    // Cutting off the end of both names would make them equal, so the shortened name has to depend
    // on the whole original.
    b.back() = 'm';
    EXPECT_NE(fs::fitting_temporary_path(a, suffix), fs::fitting_temporary_path(b, suffix));
}

// Names of every length up to the limit, ASCII and multi-byte: each temporary name can be
// created where its name can, is hidden, ends in the suffix, and differs between names that
// share their beginning.
TEST_F(FsScratch, TemporaryNamesFitWhereTheirNamesFit) {
    std::set<std::string> names;
    for (size_t size : {1, 200, 240, 249, 250, 251, 254, 255}) {
        names.insert(std::string(size, 'n'));
        names.insert(std::string(size - 1, 'n') + "x");
        std::string wide;
        while (wide.size() + 3 <= size) wide += "\xe6\x97\xa5";  // three bytes a character
        // The padding brings the name to exactly `size` bytes: for 200, 66 characters make 198
        // bytes and two w's the rest; for 255, 85 characters fit with none.
        names.insert(wide + std::string(size - wide.size(), 'w'));
    }
    std::set<std::string> seen;
    for (const std::string& name : names) {
        for (std::string_view suffix : {".part", ".4194304.previous.partial"}) {
            std::string temporary = fs::temporary_path(path(name), suffix);
            std::string base = temporary.substr(root.size() + 1);
            ASSERT_LE(base.size(), fs::kNameMax) << name.size();
            EXPECT_EQ(base.front(), '.');
            EXPECT_EQ(base.substr(base.size() - suffix.size()), suffix);
            EXPECT_TRUE(fs::valid_utf8(base)) << base;
            EXPECT_TRUE(seen.insert(temporary).second) << base;
            EXPECT_EQ(fs::temporary_path(path(name), suffix), temporary);  // the same in every call
            // write() reports no failure, so the check after it is what proves that the file
            // system accepted the name.
            write(base, "x");
            EXPECT_TRUE(fs::is_file(temporary));
            // A name that fits must not be shortened. With a limit of 255, 249 bytes and ".part"
            // make 1 + 249 + 5 = 255 and stay as they are, while 250 bytes make 256 and need
            // shortening.
            if (1 + name.size() + suffix.size() <= fs::kNameMax) {
                EXPECT_EQ(base, "." + name + std::string(suffix));
            }
        }
    }
}

TEST(FsText, Utf8Validation) {
    struct Case {
        // Passed on as a C string, which ends at the first zero byte, so a case cannot contain
        // one.
        const char* bytes;
        bool valid;
    } cases[] = {
        {"plain ascii text", true},       {"caf\xc3\xa9", true},       {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},                  {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},          // a surrogate
        {"\xf4\x90\x80\x80", false},      // above U+10FFFF
        {"abcdefgh\xff", false},
    };
    for (const Case& c : cases) EXPECT_EQ(fs::valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST_F(FsScratch, ReadTextFileTurnsEveryLineEndIntoALineFeedAndRefusesBadBytes) {
    write("t", "a\r\nb\rc\n");
    // "\r\n" is one line end and not two, while a lone "\r" counts as one by itself.
    EXPECT_EQ(fs::read_text_file(path("t")), "a\nb\nc\n");
    write("bad", "\xff\xfe");
    EXPECT_THROW(fs::read_text_file(path("bad")), std::runtime_error);
    EXPECT_EQ(error_of([&] { fs::read_text_file(path("missing")); }), ENOENT);
}

// Both whole-file readers, on files whose size says nothing (a pipe, an empty file) or is
// exact, larger than any first guess a reader makes.
TEST_F(FsScratch, WholeFileReadersReadEveryByteWhateverTheSizeSays) {
    // 307207 bytes, not a round block size. The pattern contains zero bytes and repeats every 251,
    // so a reader that stops at a zero or repeats a 4096-byte block produces different text.
    std::string big(300 * 1024 + 7, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
    write("big", big);
    write("empty", "");
    EXPECT_EQ(fs::read_file(path("big")), big);
    EXPECT_EQ(fs::read_file_bytes(path("big")).view(), big);
    EXPECT_EQ(fs::read_file(path("empty")), "");
    EXPECT_EQ(fs::read_file_bytes(path("empty")).view(), "");

    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    for (int reader = 0; reader < 2; ++reader) {
        // Opening a named pipe waits for the other end, and a pipe holds less than this content by
        // default, so writer and reader need threads of their own.
        std::thread writer([&] { std::ofstream(path("pipe"), std::ios::binary) << big; });
        // The view belongs to a temporary object, so its bytes are copied into a string before
        // that object goes at the end of the statement.
        std::string got = reader == 0 ? fs::read_file(path("pipe")) : std::string(fs::read_file_bytes(path("pipe")).view());
        writer.join();
        EXPECT_EQ(got, big) << reader;
    }

    EXPECT_EQ(error_of([&] { fs::read_file_bytes(path("missing")); }), ENOENT);
    fs::create_folders(path("folder"));
    EXPECT_EQ(error_of([&] { fs::read_file_bytes(path("folder")); }), EISDIR);
}

TEST_F(FsScratch, OutputFileDiscardLeavesAnEmptyFile) {
    write("f", "previous");
    {
        fs::OutputFile out(path("f"));
        // Ten bytes past `flush_at`, so dropping only what is still buffered may not be enough:
        // the file itself must end up empty, without the previous content either.
        out.append(std::string(fs::OutputFile::flush_at + 10, 'x'));
        out.discard();
    }
    EXPECT_EQ(read("f"), "");
}

// These are YAML 1.1 rules, which differ from 1.2 in places. A float needs a dot and a signed
// exponent, so 1e5 is text and 1.0e+5 a number; 1:30 is base 60; 08 is text because 8 is no octal
// digit. A date alone needs two-digit months and days, but one followed by a time does not.
TEST(FsYaml, PlainScalarsResolveAsTheSafeLoaderDoes) {
    using K = yaml::Node::Kind;
    struct Case {
        const char* text;
        K kind;
    } cases[] = {
        {"", K::Null},          {"~", K::Null},          {"Null", K::Null},       {"nULL", K::Str},
        {"yes", K::Bool},       {"OFF", K::Bool},        {"yEs", K::Str},         {"y", K::Str},
        {"0", K::Int},          {"-12_000", K::Int},     {"0x1F", K::Int},        {"017", K::Int},
        {"0b101", K::Int},      {"1:30", K::Int},        {"08", K::Str},          {"0o17", K::Str},
        {"1.5", K::Float},      {"1.", K::Float},        {".5", K::Float},        {"1e5", K::Str},
        {"1.0e+5", K::Float},   {"-.inf", K::Float},     {".NaN", K::Float},      {"-.nan", K::Str},
        {"1:30.5", K::Float},   {"2001-12-14", K::Timestamp}, {"2001-1-4", K::Str},
        {"2001-12-14t21:59:43.10-05:00", K::Timestamp},  {"2001-1-4 1:59:43 Z", K::Timestamp},
        {"<<", K::Str},         {"=", K::Str},           {"hello", K::Str},
    };
    for (const Case& c : cases) EXPECT_EQ(yaml::resolve_plain(c.text), c.kind) << '"' << c.text << '"';
}

TEST(FsYaml, LoadBuildsValuesAppliesMergeKeysAndSharesAliases) {
    yaml::Document doc = yaml::load(
        "base: &b {a: 0x10, b: 2}\n"
        "child:\n  <<: *b\n  b: 3\n"
        "when: 2001-12-14t21:59:43.10-05:00\n"
        "same: *b\n");
    ASSERT_NE(doc.root, nullptr);
    const auto& top = doc.root->pairs;
    ASSERT_EQ(top.size(), 4u);
    // A scalar keeps its spelling in `text`: 0x10 does not become 16.
    EXPECT_EQ(top[0].second->pairs[0].second->text, "0x10");
    // Merged pairs first, own pairs after them, so the own "b" wins when turned into a map.
    const auto& child = top[1].second->pairs;
    // The merge key itself is gone but the repeated key is kept: `a` and `b` from the alias, then
    // the child's own `b`. Code that searches the pairs must therefore let the last match win.
    ASSERT_EQ(child.size(), 3u);
    EXPECT_EQ(child[0].first->text, "a");
    EXPECT_EQ(child[2].second->text, "3");
    const yaml::Timestamp& ts = top[2].second->timestamp;
    EXPECT_TRUE(ts.has_time);
    // The digits after the point are a fraction: .10 is a tenth of a second, 100000 microseconds
    // and not 10.
    EXPECT_EQ(ts.microsecond, 100000);
    // The sign covers hours and minutes together: -05:00 is -(5 * 60).
    EXPECT_EQ(ts.offset_minutes, -300);
    // Compares pointers: an alias leads to the anchored node itself, so changing one through
    // either path would change both.
    EXPECT_EQ(top[3].second, top[0].second);
}

TEST(FsYaml, LoadRefusesWhatIsNotOnePlainDocument) {
    const char* refused[] = {
        "a: 1\n---\nb: 2\n",
        "!!python/object:os.system x\n",
        "x: !!python/name:os.system\n",
        "x: !custom 1\n",
        "x: !!binary aGk=\n",
        "[1, 2\n",
        "!!int abc\n",
        "--- !!python/object:x.Y\n",
        "&a !custom",
    };
    for (const char* text : refused) EXPECT_THROW(yaml::load(text), yaml::Error) << text;
    // Without a document there is no root at all, whereas a bare "---" starts a document whose
    // root is a Null node. A caller has to test the pointer before it looks at the kind.
    EXPECT_EQ(yaml::load("").root, nullptr);
    EXPECT_EQ(yaml::load("# only a comment\n").root, nullptr);
    EXPECT_EQ(yaml::load("---\n").root->kind, yaml::Node::Kind::Null);
}

TEST(FsYaml, RefusalsSayWhyAndWhere) {
    // Lines and columns count from 1: in "x: !custom 1" the tag is the fourth character. In the
    // two-colon number the first group fits in 64 bits, but multiplied by 3600 it is about 3.6e19
    // and does not.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"a: [1, 2\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
        {"x: !custom 1\n", "could not determine a constructor for the tag '!custom' (line 1, column 4)"},
        // Positions count from after a byte order mark.
        {"\xef\xbb\xbfx: !!int abc\n", "not an integer for the tag 'tag:yaml.org,2002:int' (line 1, column 4)"},
        {"m:\n  <<: 5\n", "expected a mapping or list of mappings for merging (line 2, column 3)"},
        {"a: 1\n---\nb: 2\n", "expected a single document in the stream"},
        // Base 60 past 64 bits, in its first group or by its sum.
        {"x: 99999999999999999999:00\n", "integer out of range: 99999999999999999999:00"},
        {"x: 9999999999999999:00:00\n", "integer out of range: 9999999999999999:00:00"},
    };
    for (const Case& c : cases) {
        try {
            yaml::load(c.text);
            // Without this a text that loads would pass unnoticed. It does not end the test, so
            // the remaining texts are still tried.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const yaml::Error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// The reader's companion is linked into this program (the module opens it beside itself):
// its entry reports a refusal as a value, leaving the document as it was.
TEST(FsYaml, ReaderEntryLetsNoExceptionOut) {
    yaml::Document doc;
    std::string error;
    std::string refused = "x: !custom 1\n";
    EXPECT_EQ(orvex_yaml_read(refused.data(), refused.size(), &doc, &error), 1);
    EXPECT_EQ(error, "could not determine a constructor for the tag '!custom' (line 1, column 4)");
    EXPECT_EQ(doc.root, nullptr);
    // An empty node list shows that nothing half-built stays behind, which lets the same document
    // take the next text.
    EXPECT_TRUE(doc.nodes.empty());
    std::string good = "x: [1, two]\n";
    ASSERT_EQ(orvex_yaml_read(good.data(), good.size(), &doc, &error), 0);
    ASSERT_NE(doc.root, nullptr);
    EXPECT_EQ(doc.root->pairs[0].second->items[1]->text, "two");
}

TEST(FsYaml, WrittenTextsReadBackAsTheSameTexts) {
    const char* texts[] = {"yes", "12", "1.5", "null", "", "~", "2001-12-14", "<<", "a: b", "#x", "- x",
                           " lead", "trail ", "line\nbreak", "caf\xc3\xa9", "it's", "\"q\"", "-.inf", "@at"};
    yaml::Writer writer;
    writer.begin_seq();
    // Written plain, many of these would come back as another kind, "yes" as Bool and "12" as Int,
    // or break the syntax, so the writer has to quote them.
    for (const char* t : texts) writer.string(t);
    writer.end_seq();
    std::string text = writer.finish();
    // The loop variable is unsigned because bytes from 0x80 up are negative in a signed char and
    // would pass. The accented text must therefore be written as an escape.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
    ASSERT_EQ(text.back(), '\n');
    yaml::Document doc = yaml::load(text);
    ASSERT_EQ(doc.root->items.size(), std::size(texts));
    for (size_t i = 0; i < std::size(texts); ++i) {
        // The text alone would match even if 12 had come back as a number, so the kind is checked
        // too.
        EXPECT_EQ(doc.root->items[i]->kind, yaml::Node::Kind::Str) << texts[i];
        EXPECT_EQ(doc.root->items[i]->text, texts[i]);
    }
}

TEST(FsYaml, WriterGivesBlockStyleAndFloatsTheReaderKnows) {
    yaml::Writer writer;
    writer.begin_map();
    writer.string("names");
    writer.begin_seq();
    writer.string("cat");
    writer.end_seq();
    writer.string("big");
    // real() takes the number as text. Left as it is, 1e+16 has no dot and would read back as a
    // string, so the writer makes it 1.0e+16; likewise nan gains its dot, while the key of that
    // name stays plain text.
    writer.real("1e+16");
    writer.string("nan");
    writer.real("nan");
    writer.end_map();
    std::string text = writer.finish();
    EXPECT_EQ(text, "names:\n  - cat\nbig: 1.0e+16\nnan: .nan\n");
    yaml::Document doc = yaml::load(text);
    EXPECT_EQ(doc.root->pairs[1].second->number, 1e16);
    // NaN is unequal even to itself, so equality cannot be used here.
    EXPECT_TRUE(std::isnan(doc.root->pairs[2].second->number));
}

TEST_F(FsScratch, ShelfStoreKeepsValuesAcrossAReopen) {
    {
        // The inner scope closes this store before the same path is opened again, so the values
        // checked below have to come from disk.
        fs::ShelfStore store(path("shelf"));
        store.put("b", "1");
        store.put("a", "[2]");
        store.put("b", "3");
        EXPECT_TRUE(store.erase("a"));
        // The result tells whether the key was there, so a second erase is no error.
        EXPECT_FALSE(store.erase("a"));
        store.put("c", "{}");
    }
    fs::ShelfStore store(path("shelf"));
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(store.get("b"), "3");
    EXPECT_FALSE(store.get("a").has_value());
    EXPECT_TRUE(store.contains("c"));
    EXPECT_EQ(store.size(), 2);
}

TEST_F(FsScratch, ShelfStoreRefusesAMissingFolderAndADamagedStore) {
    // StoreError carries a plain number as its code and is caught by its own type, so error_of(),
    // which knows OsError only, does not serve here.
    try {
        fs::ShelfStore store(path("missing/shelf"));
        FAIL();
    } catch (const fs::StoreError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    write("junk", std::string(4096, 'j'));
    EXPECT_THROW(fs::ShelfStore store(path("junk")), fs::StoreError);
}

TEST_F(FsScratch, ZipRoundTripKeepsEmptyFoldersAndContent) {
    // No file path implies this folder, so it survives only if the archive has an entry for the
    // folder itself.
    fs::create_folders(path("data/empty"));
    fs::create_folders(path("data/sub"));
    write("data/sub/f.txt", "content");
    fs::zip_folder(path("data"), path("data.zip"));
    // The destination and its parent do not exist yet. Entries are relative to the zipped folder,
    // so they land directly in out/x without a `data` level.
    fs::unpack(path("data.zip"), path("out/x"));
    EXPECT_TRUE(fs::is_folder(path("out/x/empty")));
    EXPECT_EQ(read("out/x/sub/f.txt"), "content");
    // No data.rar was ever made: the kind is judged by the name, before a missing file could be
    // reported.
    EXPECT_THROW(fs::unpack(path("data.rar"), path("out")), fs::UnknownArchiveKind);
    EXPECT_EQ(error_of([&] { fs::zip_folder(path("missing"), path("missing.zip")); }), ENOENT);
}

TEST_F(FsScratch, ImageSizeFromHeader) {
    // The explicit lengths keep the zero bytes, at which a plain literal would end. After the
    // 8-byte signature, the chunk length and its type come width and height, high byte first:
    // 0x0280 is 640 and 0x01e0 is 480.
    std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string("\0\0\x02\x80\0\0\x01\xe0", 8);
    write("i.png", png);
    bool recognised = false;
    EXPECT_EQ(fs::image_size_from_header(path("i.png"), recognised), std::make_pair(640L, 480L));
    EXPECT_TRUE(recognised);
    // `recognised` is separate from the result: here the format is known but a size of zero is no
    // size. For the text file below the same variable must be set back to false.
    write("zero.png", png.substr(0, 16) + std::string(8, '\0'));
    EXPECT_FALSE(fs::image_size_from_header(path("zero.png"), recognised).has_value());
    EXPECT_TRUE(recognised);
    write("i.txt", "not an image at all");
    EXPECT_FALSE(fs::image_size_from_header(path("i.txt"), recognised).has_value());
    EXPECT_FALSE(recognised);
    EXPECT_EQ(error_of([&] { fs::image_size_from_header(path("missing"), recognised); }), ENOENT);
}

TEST(Names, WithoutExtensionDropsOnlyTheLastComponentsLastExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"image.jpg", "image"},       {"a.tar.gz", "a.tar"},   {".bashrc", ".bashrc"},
        {"dir.d/file", "dir.d/file"}, {"dir/..x.y", "dir/..x"}, {"noext", "noext"},
    };
    // Dots in folder names do not count, nor do dots that begin the last component: .bashrc stays
    // whole, and ..x.y loses only .y.
    for (const auto& [given, expected] : cases) EXPECT_EQ(orvex::fs::without_extension(given), expected) << given;
}

namespace {

// The count includes the entries "." and ".." and the descriptor opendir itself holds. That
// surplus is the same in each call, so counts may be compared with one another but not read as
// exact numbers.
size_t open_descriptors() {
    size_t count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (::readdir(folder)) ++count;
    ::closedir(folder);
    return count;
}

}  // namespace

// Every descriptor handed over is closed: started, closed at once (the thread is behind), or
// still waiting when the write-back ends; and the files keep what was written.
TEST_F(FsScratch, WriteBackClosesEveryDescriptorItTakes) {
    const std::string content(40000, 'w');
    // With 300 files, the limits 1 and 4 are far exceeded and 1000 is never reached.
    for (size_t most_held : {size_t(1), size_t(4), size_t(1000)}) {
        size_t before = open_descriptors();
        {
            fs::WriteBack write_back(most_held);
            for (int i = 0; i < 300; ++i) {
                std::string name = "f" + std::to_string(i);
                int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
                // From here the descriptor belongs to the write-back; closing it here as well
                // could close an unrelated file that had been given the same number.
                write_back.hand(fd);
            }
        }
        // Counted after the scope has ended, since descriptors may still be waiting until the
        // write-back is destroyed.
        EXPECT_EQ(open_descriptors(), before) << most_held;
        for (int i = 0; i < 300; i += 37) EXPECT_EQ(read("f" + std::to_string(i)), content);
    }
}
