// What every transfer to and from the platform shares: how long a connection may take and a
// transfer may stall, the pause before another try, and the words a lost connection is
// reported with.
#pragma once

#include <string_view>

namespace orvex::net {

inline constexpr long kTimeoutSeconds = 30;
inline constexpr double kRetryIntervalSeconds = 5;
inline constexpr std::string_view kConnectionErrorMessage =
    "connection error. Please check your internet connection and try again";

}  // namespace orvex::net
