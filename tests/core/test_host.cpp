/*
 * Checks the host helpers: os-release parsing, path handling, child processes, system figures, GPU
 * listings and network. Helpers that turn text into values are pinned by tables of input and
 * expected output. Those that ask the running machine can only be held to bounds and relations,
 * such as used memory not exceeding the total. Tests that need real files build a ScratchFolder
 * under /tmp, which goes away with the test's scope even when an ASSERT returns early.
 */
#include "core/host/gpu.hpp"
#include "core/host/info_maps.hpp"
#include "core/host/machine_spec.hpp"
#include "core/host/network.hpp"
#include "core/common/os_error.hpp"
#include "core/host/os_facts.hpp"
#include "core/host/paths.hpp"
#include "core/host/processes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace orvex::host;

TEST(OsRelease, ParsesNameVersionAndCodename) {
    struct Case {
        const char* text;
        const char* name;
        const char* version;
        const char* codename;
    };
    // Quoting follows shell habits. Inside double quotes a backslash is dropped before a quote, a
    // dollar or another backslash, but kept before n. A bare value stops at the first space, so
    // Plain Words gives Plain, and adjacent pieces join, so "1"'.'2 gives 1.2. A repeated key
    // takes its last value, and a key that is absent leaves its field empty.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION_CODENAME=bookworm\nID=debian\n",
         "Debian GNU/Linux", "12", "bookworm"},
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n", "Ubuntu", "22.04", "jammy"},
        {"# comment\n\n  NAME='Single Quoted'\r\nVERSION_ID=3.18.4", "Single Quoted", "3.18.4", ""},
        {"NAME=\"Esc \\\"q\\\" \\$x \\\\ \\n\"\n", "Esc \"q\" $x \\ \\n", "", ""},
        {"NAME=Plain Words\nVERSION_ID=\"1\"'.'2\n", "Plain", "1.2", ""},
        {"garbage line\n1NAME=x\nNAME=\n", "", "", ""},
        {"NAME=first\nNAME=second\n", "second", "", ""},
    };
    for (const Case& c : cases) {
        Distribution d = parse_os_release(c.text);
        EXPECT_EQ(d.name, c.name) << c.text;
        EXPECT_EQ(d.version, c.version) << c.text;
        EXPECT_EQ(d.codename, c.codename) << c.text;
    }
}

TEST(OsRelease, NormalisesTheDistributionName) {
    const std::pair<const char*, const char*> cases[] = {
        {"Debian GNU/Linux", "debian"},
        {"DEBIAN", "debian"},
        {"my-dEbIaN-spin", "debian"},
        {"Ubuntu", "ubuntu"},
        {"xUBUNTUx Remix", "ubuntu"},
        {"Ubuntu on Debian", "debian"},
        {"Fedora Linux", "fedora linux"},
        {"Arch  Linux ", "arch  linux "},
        {"", ""},
        {"\xC3\x89tude OS", "\xC3\xA9tude os"},               // É
        {"\xD0\x90\xD0\xBB\xD1\x8C\xD1\x82", "\xD0\xB0\xD0\xBB\xD1\x8C\xD1\x82"},  // Cyrillic
        {"\xC4\xB0z", "i\xCC\x87z"},                         // dotted capital I
        {"bad \xFF byte", "bad \xFF byte"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(normalise_distribution_name(name), want) << name;
}

TEST(OsRelease, ReadsTheHostFile) {
    Distribution d = read_distribution();
    EXPECT_FALSE(d.name.empty());
}

TEST(Gcloud, DeleteCommandKeepsEachValueOneArgument) {
    // The name holds spaces and a semicolon, so it stays one argument only if the command is built
    // as a list and never joined into a shell line.
    auto argv = gcloud_delete_vm_argv("vm one; rm -rf /", "us-east1-b");
    std::vector<std::string> want = {"gcloud", "compute",    "instances", "delete", "vm one; rm -rf /",
                                     "--zone", "us-east1-b", "--quiet"};
    EXPECT_EQ(argv, want);
}

namespace {

// Owns a fresh folder for one test. Keep it as a local and do not copy it, because each copy would
// remove the same folder when destroyed.
struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        // mkdtemp writes the chosen suffix over the X characters, so this must be a writable array
        // rather than a pointer to a literal.
        char pattern[] = "/tmp/orvex-host-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    // remove_all deletes symlinks themselves without following them, so links placed in the folder
    // cannot lead the cleanup elsewhere.
    ~ScratchFolder() { fs::remove_all(path); }
    // The temporary stream closes at the end of its statement, so the content is written before
    // the mode changes. Parent folders must already exist. The default mode has no execute bit,
    // which ProgramExists relies on.
    void file(const fs::path& name, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
        std::ofstream(path / name) << "x";
        fs::permissions(path / name, perms);
    }
};

}  // namespace

TEST(Paths, JoinPaths) {
    // An absolute part discards everything before it, an empty last part leaves a trailing slash,
    // and dot-dot parts are joined as plain text without being resolved.
    struct Case {
        std::vector<std::string> parts;
        std::string joined;
    } cases[] = {
        {{"a", "b", "c"}, "a/b/c"},
        {{"a", "/b", "c"}, "/b/c"},
        {{"a", "b", ""}, "a/b/"},
        {{"a/", "b"}, "a/b"},
        {{"", "b"}, "b"},
        {{"/"}, "/"},
        {{"a", "../b"}, "a/../b"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_paths(c.parts), c.joined);
}

TEST(Paths, NormalizeAndAbsolute) {
    // Exactly two leading slashes are kept, while three shrink to one. A dot-dot at the root
    // vanishes, but one with nothing left to cancel in a relative path stays: in a/b/../../.. the
    // first two cancel b and a, leaving "..".
    struct Case {
        std::string path, normal;
    } cases[] = {
        {"", "."},         {"a//b/./c", "a/b/c"},   {"/a/b/../c", "/a/c"}, {"../../a", "../../a"},
        {"/../a", "/a"},   {"//a/b", "//a/b"},      {"///a", "/a"},        {"a/..", "."},
        {"a/b/../../..", ".."},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path(c.path), c.normal) << c.path;
    EXPECT_EQ(absolute_path("/x/y/../z"), "/x/z");
    EXPECT_EQ(absolute_path("q/../r"), normalize_path(fs::current_path().string() + "/r"));
}

TEST(Paths, HomePath) {
    // A given value loses its trailing slash and an empty one becomes the root. With no value the
    // answer depends on the machine, so only its presence is checked.
    EXPECT_EQ(home_path(std::string("/home/someone/")), "/home/someone");
    EXPECT_EQ(home_path(std::string("")), "/");
    EXPECT_FALSE(home_path(std::nullopt).empty());
}

TEST(Paths, FilenameFromUrl) {
    // The name is the last path segment without query or fragment, and percent escapes stay
    // encoded. A semicolon suffix is cut for http but kept for the custom scheme. A bare host has
    // no path, hence no name.
    struct Case {
        std::string url, name;
    } cases[] = {
        {"https://host/files/archive.zip?sig=1#top", "archive.zip"},
        {"https://host/files/", ""},
        {"https://host", ""},
        {"http://host/a/b.tar.gz;type=a", "b.tar.gz"},
        {"ftp://host/a;x/b", "b"},
        {"https://host/a/b%20c.txt", "b%20c.txt"},
        {"/local/path/file.bin", "file.bin"},
        {"  https://host/a/b\n.txt", "b.txt"},
        {"custom://host/a/b;p", "b;p"},
        {"file.txt", "file.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(filename_from_url(c.url), c.name) << c.url;
    // The bracket opening an IPv6 host is never closed, which is an error rather than an empty
    // name.
    EXPECT_THROW(filename_from_url("http://[::1/x"), std::invalid_argument);
}

TEST(Paths, OwnershipWalkOrder) {
    ScratchFolder scratch;
    const fs::path& top = scratch.path;
    fs::create_directories(top / "a" / "b");
    fs::create_directories(top / "links");
    scratch.file("f1");
    scratch.file("a/f2");
    scratch.file("a/b/f3");
    // This link leads back into the tree, so a walk that descended through it would report the
    // contents of a twice.
    fs::create_directory_symlink(top / "a", top / "links" / "to-a");
    fs::create_symlink(top / "missing", top / "links" / "dangling");

    std::vector<std::pair<std::string, bool>> seen;
    walk_for_ownership(top.string(), [&](const std::string& path, bool follow) {
        // Paths are stored relative to the top folder, which itself becomes the empty string.
        seen.emplace_back(path.substr(top.string().size()), follow);
    });
    // The top folder, its folders as entries, its files, then each folder in turn.
    auto at = [&](const std::string& path) {
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i].first == path) return i;
        // A path that was never reported gets an index past the end, so it fails the less-than
        // checks below.
        return seen.size();
    };
    ASSERT_EQ(seen.front(), std::make_pair(std::string(""), true));
    EXPECT_LT(at("/a"), at("/f1"));
    EXPECT_LT(at("/links"), at("/f1"));
    // f1 is the only file directly in the top folder, so its entry closes the top level and the
    // rest comes from visiting the subfolders.
    std::vector<std::pair<std::string, bool>> from_a(seen.begin() + static_cast<long>(at("/f1")) + 1, seen.end());
    // "/a" and "/links" are visited in listing order; within "/a" the order is fixed.
    std::vector<std::pair<std::string, bool>> a_part, links_part;
    // rfind with position 0 matches only at the start, making this a prefix test.
    for (auto& step : from_a) (step.first.rfind("/a", 0) == 0 ? a_part : links_part).push_back(step);
    // "/a/b" appears twice: first as an entry of "/a", then when it is visited itself.
    EXPECT_EQ(a_part, (std::vector<std::pair<std::string, bool>>{
                          {"/a", false}, {"/a/b", false}, {"/a/f2", false}, {"/a/b", false}, {"/a/b/f3", false}}));
    // The folder's own visit must stay first, so only the entries after it are sorted.
    std::sort(links_part.begin() + 1, links_part.end());
    EXPECT_EQ(links_part, (std::vector<std::pair<std::string, bool>>{
                              {"/links", false}, {"/links/dangling", false}, {"/links/to-a", false}}));
    // The top level gives three folder entries ("", "/a", "/links") and one file; with 5 and 3
    // from the subfolders that makes 12.
    EXPECT_EQ(seen.size(), 3 + 1 + a_part.size() + links_part.size());

    seen.clear();
    // A missing top folder produces no callbacks and no exception.
    walk_for_ownership((top / "nothing-here").string(), [&](const std::string& p, bool f) { seen.emplace_back(p, f); });
    EXPECT_TRUE(seen.empty());
}

TEST(Paths, LinksAndRemoval) {
    ScratchFolder scratch;
    scratch.file("target");
    // The target is stored as the text given, so a relative one stays relative.
    create_symlink("target", (scratch.path / "link").string());
    EXPECT_EQ(fs::read_symlink(scratch.path / "link"), "target");
    try {
        create_symlink("elsewhere", (scratch.path / "link").string());
        FAIL() << "an existing destination must be refused";
    } catch (const orvex::OsError& error) {
        EXPECT_EQ(error.err(), EEXIST);
    }
    EXPECT_EQ(fs::read_symlink(scratch.path / "link"), "target");
    fs::create_directory(scratch.path / "folder");
    EXPECT_THROW(delete_file((scratch.path / "folder").string()), orvex::OsError);
    EXPECT_TRUE(fs::is_directory(scratch.path / "folder"));
    delete_file((scratch.path / "target").string());
    EXPECT_FALSE(fs::exists(scratch.path / "target"));
}

TEST(Processes, ShellQuoteKeepsOneWord) {
    // Each value would be split, expanded or run if left bare. Unquoted, "two words" would reach
    // printf as two arguments and print as twowords.
    const char* values[] = {"", "plain", "two words", "a;touch /tmp/never", "it's", "$(id)", "`id`", "x\ny", "*"};
    for (const char* value : values) {
        Captured printed = capture_program({"/bin/sh", "-c", "printf %s " + shell_quote(value)}, nullptr);
        EXPECT_EQ(printed.out, value);
    }
    // A word with no special characters comes back without added quotes.
    EXPECT_EQ(shell_quote("safe/path-1.0"), "safe/path-1.0");
}

TEST(Processes, ExitStatusAndStartFailure) {
    // Death by a signal is reported as the negated signal number. $$ is the shell's own pid, so it
    // ends itself with SIGTERM, 15, giving -15.
    struct Case {
        std::string line;
        int status;
    } cases[] = {{"true", 0}, {"exit 3", 3}, {"kill -TERM $$", -15}};
    for (const auto& c : cases) EXPECT_EQ(run_shell(c.line, nullptr), c.status) << c.line;
    try {
        // A program that cannot start raises the system error instead of returning an exit status.
        run_program({"/nonexistent/program"}, nullptr);
        FAIL();
    } catch (const orvex::OsError& error) {
        EXPECT_EQ(error.err(), ENOENT);
    }
}

TEST(Processes, ThrowingTickKillsTheChild) {
    int ticks = 0;
    auto started = std::chrono::steady_clock::now();
    // The callback runs repeatedly while the child lives, and its exception must reach the caller.
    // exec makes sleep replace the shell, so it is the direct child. Waiting for it to finish
    // would take 30 seconds and break the 10 second limit.
    EXPECT_THROW(run_shell("exec sleep 30", [&] {
                     if (++ticks == 3) throw std::runtime_error("interrupted");
                 }),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Processes, ProgramExists) {
    ScratchFolder scratch;
    scratch.file("tool", fs::perms::owner_all);
    scratch.file("data");
    fs::create_directory(scratch.path / "folder");
    std::string folder = scratch.path.string();
    // A bare name is looked up in the colon-separated list and must be an executable file, which
    // rules out data and folder. A name containing a slash is checked directly, so the empty list
    // does not matter there.
    struct Case {
        std::string name;
        std::optional<std::string> path;
        bool exists;
    } cases[] = {
        {"tool", "/nonexistent:" + folder, true}, {"data", folder, false},  {"folder", folder, false},
        {"missing", folder, false},               {"tool", "", false},     {folder + "/tool", "", true},
        {"sh", std::nullopt, true},
    };
    for (const auto& c : cases) EXPECT_EQ(program_exists(c.name, c.path), c.exists) << c.name;
}

TEST(InfoMaps, RoundingAndUtcText) {
    // Exact ties go to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. The double nearest
    // 2.675 lies slightly below it, so it is no tie and gives 2.67.
    struct Case {
        double value;
        int digits;
        double rounded;
    } cases[] = {{0.125, 2, 0.12}, {0.00125 * 100, 2, 0.12}, {12.3456, 2, 12.35}, {100.0, 2, 100.0},
                 {0.375, 2, 0.38}, {2.675, 2, 2.67}};
    for (const auto& c : cases) EXPECT_EQ(round_half_even(c.value, c.digits), c.rounded) << c.value;
    // The fraction is dropped rather than rounded, so .999 does not move the text on to second 21.
    EXPECT_EQ(utc_text(1700000000.999), "2023-11-14T22:13:20");
    EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00");
}

TEST(InfoMaps, HostFiguresAreConsistent) {
    MemoryFigures memory = virtual_memory();
    EXPECT_GT(memory.total, 0u);
    EXPECT_LE(memory.available, memory.total);
    EXPECT_LE(memory.used, memory.total);
    SwapFigures swap = swap_memory();
    EXPECT_EQ(swap.used + swap.free, swap.total);
    // time() gives whole seconds, so the extra second covers a fractional boot time.
    EXPECT_LT(boot_time(), static_cast<double>(::time(nullptr)) + 1);
    // Must stop the test on failure, since the value is dereferenced below.
    ASSERT_TRUE(logical_cpu_count());
    if (auto cores = physical_core_count()) {
        EXPECT_LE(*cores, *logical_cpu_count());
    }
    double percent = cpu_percent();
    EXPECT_GE(percent, 0.0);
    EXPECT_LE(percent, 100.0);
    DiskUsage disk = disk_usage("/");
    EXPECT_LE(disk.used, disk.total);
    EXPECT_LE(disk.free, disk.total);
    EXPECT_FALSE(platform_identity().node.empty());
}

TEST(Gpu, CsvLines) {
    // The name is the last column and takes the rest of the line, commas included. Blank lines are
    // skipped.
    auto gpus = parse_gpu_csv(
        "0, GPU-aaa, 12, 8192, 100, 8092, 45, NVIDIA A100, SXM4\n"
        "1, GPU-bbb, [N/A], 8192, 100, 8092, 40, Tesla T4\n\n");
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].name, "NVIDIA A100, SXM4");
    EXPECT_EQ(gpus[0].id(), 0);
    EXPECT_DOUBLE_EQ(gpus[0].load(), 0.12);
    EXPECT_EQ(gpus[0].memory_free_mb(), 8092);
    EXPECT_EQ(gpus[1].uuid, "GPU-bbb");
    // An unavailable reading does not reject the row; it throws only when the load is asked for.
    EXPECT_THROW(gpus[1].load(), std::runtime_error);
    EXPECT_THROW(parse_gpu_csv("0, GPU-aaa, 12\n"), std::runtime_error);
    EXPECT_TRUE(parse_gpu_csv("").empty());
}

TEST(Network, PrivateAddressAndFreePort) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, private_ipv4().c_str(), &address), 1);
    int port = free_tcp_port();
    // Both bounds stop the test early, because the port is narrowed to 16 bits below.
    ASSERT_GT(port, 0);
    ASSERT_LE(port, 65535);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the address as INADDR_ANY, so the bind covers all local
    // interfaces. It succeeds only if free_tcp_port no longer holds the port.
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to), 0);
    ::close(fd);
}
