// Small facts about the host and the process: operating-system name, login name, build width,
// Linux distribution, environment markers, and the Google Cloud deletion command.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::host {

// uname's system name: "Linux", "Darwin", ... Throws std::system_error when uname fails.
std::string os_name();

// Login name of the process's effective user (password database).
// Throws UserLookupError when the user has no entry.
struct UserLookupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
std::string os_user_name();

// True when this program is a 64-bit build (its signed size type exceeds 2^32).
bool is_64bits();

struct Distribution {
    std::string name;     // as released (os-release NAME), not normalised
    std::string version;  // os-release VERSION_ID, untouched
    std::string codename; // os-release VERSION_CODENAME
};

// Parses the text of an os-release file (shell-style KEY=value lines).
Distribution parse_os_release(std::string_view text);
// Reads /etc/os-release, falling back to /usr/lib/os-release.
// Throws std::system_error (with the first path's errno) when neither can be read.
Distribution read_distribution();
// Lower-cases the name; any name mentioning debian becomes "debian", else ubuntu "ubuntu".
std::string normalise_distribution_name(std::string_view name);
// Lower-cases UTF-8 text (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters).
std::string to_lower(std::string_view text);

// Environment of the process at this moment ("present" includes the empty value).
bool env_present(const char* name);
std::optional<std::string> env_value(const char* name);

// The Google Cloud CLI call that deletes one compute instance without a prompt.
std::vector<std::string> gcloud_delete_vm_argv(const std::string& name, const std::string& zone);

}  // namespace orvex::host
