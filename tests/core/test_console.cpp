#include "core/console/lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

using namespace orvex::console;

namespace {

struct LineCase {
    const char* name;
    std::string got;
    std::string want;
};

}  // namespace

TEST(ConsoleLines, ComposeEachKindByteForByte) {
    const LineCase cases[] = {
        {"status", status_line("[orvex]", "done", ""), "\x1b[1m\x1b[36m[orvex]\x1b[0m done"},
        {"status with start", status_line("[orvex]", "done", "\n"), "\n\x1b[1m\x1b[36m[orvex]\x1b[0m done"},
        {"status empty text", status_line("[orvex]", "", ""), "\x1b[1m\x1b[36m[orvex]\x1b[0m "},
        {"error", error_line("[orvex]", "bad", "\n\n"), "\n\n\x1b[1m\x1b[36m[orvex] \x1b[31mERROR:\x1b[0m bad"},
        {"dated", dated_line("[orvex]", "up", "\n", "2023-02-18 09:05:07"),
         "\n[2023-02-18 09:05:07]\x1b[1m\x1b[36m [orvex]\x1b[0m up"},
        {"dated error", dated_error_line("[orvex]", "down", "", "2023-02-18 09:05:07"),
         "[2023-02-18 09:05:07]\x1b[1m\x1b[36m [orvex] \x1b[31mERROR:\x1b[0m down"},
        {"labelled", labelled_line(YELLOW, "step", FOREGROUND_RESET, "one", "\n"),
         "\n\x1b[1m\x1b[33mstep\x1b[39m one\x1b[0m"},
        {"other prompt", status_line(">>", "x", ""), "\x1b[1m\x1b[36m>>\x1b[0m x"},
        {"spinner", spinner_text("[orvex]", "installing"), "\x1b[1m\x1b[36m[orvex]\x1b[0m installing"},
        {"dated spinner", dated_spinner_text("[orvex]", "installing", "2023-02-18 09:05:07"),
         "[2023-02-18 09:05:07]\x1b[1m\x1b[36m [orvex] \x1b[0minstalling"},
        {"tick", success_mark(false), "\x1b[32m\xE2\x9C\x93\x1b[0m"},
        {"tick on windows", success_mark(true), ""},
    };
    for (const LineCase& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ConsoleLines, TimestampIsLocalTimeOfTheCurrentZone) {
    const char* saved = std::getenv("TZ");
    std::string restore = saved ? saved : "";
    // 2023-02-18 09:05:07 UTC
    const std::time_t when = 1676711107;
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(local_timestamp(when), "2023-02-18 09:05:07");
    setenv("TZ", "EST5", 1);  // the zone is picked up without a restart
    EXPECT_EQ(local_timestamp(when), "2023-02-18 04:05:07");
    setenv("TZ", "XYZ-14", 1);
    EXPECT_EQ(local_timestamp(when), "2023-02-18 23:05:07");
    if (saved) setenv("TZ", restore.c_str(), 1);
    else unsetenv("TZ");
    EXPECT_TRUE(std::regex_match(local_timestamp_now(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}
