// What every transfer to and from the platform shares: how long a connection may take and a
// transfer may stall, the pause before another try, and the words a lost connection is
// reported with.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace orvex::net {

inline constexpr long kTimeoutSeconds = 30;
inline constexpr double kRetryIntervalSeconds = 5;
inline constexpr std::string_view kConnectionErrorMessage =
    "connection error. Please check your internet connection and try again";

// The line of a download that is tried again, from its second retry on (a dropped connection is
// common; the first retry goes unsaid): `what` names the file, `why` the failure.
inline std::string download_retry_line(std::string_view what, std::string_view why, double seconds) {
    char pause[32];
    std::snprintf(pause, sizeof pause, "%g", seconds);
    return "couldn't download " + std::string(what) + " (" + (why.empty() ? std::string("failed") : std::string(why)) +
           "): trying again in " + pause + " seconds";
}

}  // namespace orvex::net
