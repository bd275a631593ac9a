/*
 * Builds the shell command lines that set up a Debian or Ubuntu host, and the messages for a host
 * that is turned away. Nothing is run here: the functions return text, with the commands in the
 * order they depend on each other. refusal() ties the checks together, looking up the releases
 * with supported_versions() and picking one of three messages that share the package list.
 */
#include "core/provision/linux_setup.hpp"

#include <algorithm>

namespace orvex::provision {

// Releases are compared as exact text: "18.04" matches, "18.4" and "18.04.5" do not.
const std::vector<std::string> SUPPORTED_DEBIAN_VERSIONS = {"9", "10"};
const std::vector<std::string> SUPPORTED_UBUNTU_VERSIONS = {"16.04", "16.10", "18.04", "18.10",
                                                            "19.04", "19.10", "20.04", "20.10"};

namespace {

// Ends inside an open parenthesis, which each message closes after appending the contact.
constexpr std::string_view REQUIRED_PACKAGES =
    "docker-ce, docker-ce-cli, containerd.io, nvidia-container-runtime, libgl1-mesa-glx. (If you have any problems "
    "installing them, please contact us at ";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

}  // namespace

// The key and the repository go in before the second update, which is what lets apt find docker-ce
// there. The pipe, $(lsb_release -cs) and $USER stay literal in the text, so a shell has to
// interpret them.
Commands docker_installation_commands(std::string_view docker_repository_url, std::string_view distro_name) {
    return {
        "sudo apt update -y",
        "sudo apt upgrade -y",
        "sudo apt-get install -y curl apt-transport-https ca-certificates software-properties-common",
        cat({"curl -fsSL ", docker_repository_url, "/linux/", distro_name, "/gpg | sudo apt-key add -"}),
        cat({"sudo add-apt-repository \"deb [arch=amd64] ", docker_repository_url, "/linux/", distro_name,
             " $(lsb_release -cs) stable\""}),
        "sudo apt update -y",
        "apt-cache policy docker-ce",
        "sudo apt install -y docker-ce docker-ce-cli containerd.io",
        "sudo groupadd docker",
        "sudo usermod -aG docker $USER",
    };
}

// Name and version join without a separator: "ubuntu" and "18.04" give "ubuntu18.04" in the path.
// tee runs under sudo because a plain redirection would be opened with the caller's own rights.
// Docker must be installed beforehand, since its service is restarted at the end.
Commands nvidia_container_toolkit_installation_commands(std::string_view nvidia_repository_url,
                                                        std::string_view distro_name, std::string_view distro_version) {
    return {
        cat({"curl -s -L ", nvidia_repository_url, "/nvidia-container-runtime/gpgkey | sudo apt-key add -"}),
        cat({"curl -s -L ", nvidia_repository_url, "/nvidia-container-runtime/", distro_name, distro_version,
             "/nvidia-container-runtime.list | sudo tee /etc/apt/sources.list.d/nvidia-container-runtime.list"}),
        "sudo apt-get update -y",
        "sudo apt-get install -y nvidia-container-runtime",
        "sudo systemctl stop docker",
        "sudo systemctl start docker",
    };
}

Commands opencv_installation_commands() { return {"sudo apt-get install -y libgl1-mesa-glx"}; }

// Points at a constant of this file, so the caller must not delete it. Names match in lower case:
// "Ubuntu" gives nullptr.
const std::vector<std::string>* supported_versions(std::string_view distro_name) {
    if (distro_name == "debian") return &SUPPORTED_DEBIAN_VERSIONS;
    if (distro_name == "ubuntu") return &SUPPORTED_UBUNTU_VERSIONS;
    return nullptr;
}

std::string unsupported_family_message(std::string_view contact) {
    return cat({"for non Ubuntu/Debian, you will have to install the required packages by yourself before using Orvex: ",
                REQUIRED_PACKAGES, contact, ")"});
}

std::string unsupported_release_message(std::string_view distro_name, const std::vector<std::string>& versions,
                                        std::string_view contact) {
    std::string listed;
    for (const std::string& version : versions) {
        if (!listed.empty()) listed += ", ";
        listed += version;
    }
    return cat({"the official ", distro_name, " supported versions for Orvex are: ", listed,
                ". However, you can try installing the required packages by yourself: ", REQUIRED_PACKAGES, contact,
                ")"});
}

std::string word_size_message(std::string_view contact) {
    return cat({"32 bit systems are not officially supported by Orvex. However, you can try installing the required "
                "packages by yourself: ",
                REQUIRED_PACKAGES, contact, ")"});
}

std::optional<std::string> refusal(std::string_view distro_name, std::string_view distro_version, bool is_64bits,
                                   std::string_view contact) {
    const std::vector<std::string>* versions = supported_versions(distro_name);
    // Returning here keeps the dereferences below off a null pointer. A 32-bit host of an unknown
    // family therefore gets the family message, not the word-size one.
    if (versions == nullptr) return unsupported_family_message(contact);
    if (std::find(versions->begin(), versions->end(), distro_version) == versions->end())
        return unsupported_release_message(distro_name, *versions, contact);
    if (!is_64bits) return word_size_message(contact);
    return std::nullopt;
}

}  // namespace orvex::provision
