// Command lines and host checks of the Debian and Ubuntu host set-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::provision {

using Commands = std::vector<std::string>;

extern const std::vector<std::string> SUPPORTED_DEBIAN_VERSIONS;
extern const std::vector<std::string> SUPPORTED_UBUNTU_VERSIONS;

Commands docker_installation_commands(std::string_view docker_repository_url, std::string_view distro_name);
Commands nvidia_container_toolkit_installation_commands(std::string_view nvidia_repository_url,
                                                        std::string_view distro_name, std::string_view distro_version);
Commands opencv_installation_commands();

// The supported releases of a distribution family; none for any other name.
const std::vector<std::string>* supported_versions(std::string_view distro_name);

// The three refusals, each ending with the support contact address in parentheses.
std::string unsupported_family_message(std::string_view contact);
std::string unsupported_release_message(std::string_view distro_name, const std::vector<std::string>& versions,
                                        std::string_view contact);
std::string word_size_message(std::string_view contact);

// The refusal of a host that cannot be set up, or none when it can. The checks run in order:
// family, release (exact text), word size.
std::optional<std::string> refusal(std::string_view distro_name, std::string_view distro_version, bool is_64bits,
                                   std::string_view contact);

}  // namespace orvex::provision
