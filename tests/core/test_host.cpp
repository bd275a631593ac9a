#include "core/host/os_facts.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace orvex::host;

TEST(OsRelease, ParsesNameVersionAndCodename) {
    struct Case {
        const char* text;
        const char* name;
        const char* version;
        const char* codename;
    };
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
    auto argv = gcloud_delete_vm_argv("vm one; rm -rf /", "us-east1-b");
    std::vector<std::string> want = {"gcloud", "compute",    "instances", "delete", "vm one; rm -rf /",
                                     "--zone", "us-east1-b", "--quiet"};
    EXPECT_EQ(argv, want);
}

TEST(Spawn, MissingProgramIsNotStarted) {
    EXPECT_EQ(spawn({"orvex-no-such-program-here"}), -1);
    int pid = spawn({"true"});
    ASSERT_GT(pid, 0);
    wait_for_exit(pid);
}
