// orvex.__internal.controllers.setup.linux: prepares a Debian or Ubuntu host to run algorithm
// containers (container engine, NVIDIA container runtime, the GL library OpenCV needs).
#include "bridge/bridge.hpp"
#include "core/provision/linux_setup.hpp"

#include <string>
#include <vector>

namespace b = orvex::bridge;
namespace provision = orvex::provision;

namespace {

constexpr const char* kModule = "orvex.__internal.controllers.setup.linux";
constexpr const char* kDefaultDockerRepository = "https://download.docker.com";
constexpr const char* kDefaultNvidiaRepository = "https://nvidia.github.io";

// Looked up by name on each call: once loaded, this is the same module object, so the functions
// here see the attributes it holds at that moment.
nb::object module() { return b::import(kModule); }

// Passes the length along with the data, so a string is not cut at an embedded NUL.
nb::list to_list(const std::vector<std::string>& items) {
    nb::list out;
    for (const std::string& item : items) out.append(nb::str(item.data(), item.size()));
    return out;
}

nb::list docker_commands(nb::handle distro_name) {
    return to_list(provision::docker_installation_commands(b::str(b::state(module(), "DOCKER_REPOSITORY_URL")),
                                                           b::str(distro_name)));
}

nb::list nvidia_commands(nb::handle distro_name, nb::handle distro_version) {
    return to_list(provision::nvidia_container_toolkit_installation_commands(
        b::str(b::state(module(), "NVIDIA_REPOSITORY_URL")), b::str(distro_name), b::str(distro_version)));
}

// Returns the module's own list and not a copy of the C++ vector, so a list replaced on the module
// is the one that counts.
nb::object supported_versions(nb::handle distro_name) {
    // Equality with the two family names, as text; any other value has no list.
    if (!PyUnicode_Check(distro_name.ptr())) return nb::none();
    const std::vector<std::string>* versions = provision::supported_versions(b::str(distro_name));
    if (versions == nullptr) return nb::none();
    // Compares addresses, not contents: the result must point at the Debian constant itself, and
    // any other non-null pointer is taken as Ubuntu.
    return b::state(module(), versions == &provision::SUPPORTED_DEBIAN_VERSIONS ? "SUPPORTED_DEBIAN_VERSIONS"
                                                                                 : "SUPPORTED_UBUNTU_VERSIONS");
}


// Checks the family, then the release, then the word size, and raises AssertionError with the
// message of the first that fails. With assertions disabled it returns without checking.
void assert_can_run(nb::handle distro_name, nb::handle distro_version) {
    nb::object self = module();
    nb::object supported = supported_versions(distro_name);
    if (!b::assertions_enabled()) return;
    std::string contact = b::str(b::import("orvex.__internal.connectors.config").attr("CONTACT_EMAIL"));
    if (supported.is_none()) b::raise(PyExc_AssertionError, provision::unsupported_family_message(contact));
    // Works like Python's "in": 1 for a member, 0 for none, and -1 with a Python error set, which
    // is passed on. The lists made at import hold str, so the number 12 would not match "12".
    int member = PySequence_Contains(supported.ptr(), distro_version.ptr());
    if (member < 0) throw nb::python_error();
    if (member == 0) {
        std::vector<std::string> versions;
        for (nb::handle version : supported) versions.push_back(b::str(version));
        b::raise(PyExc_AssertionError,
                 provision::unsupported_release_message(b::str(distro_name), versions, contact));
    }
    if (!b::truthy(b::state(self, "system").attr("is_64bits")()))
        b::raise(PyExc_AssertionError, provision::word_size_message(contact));
}

// Checks the host, hands the system folder to the user, installs the container programs that are
// absent, then runs the OpenCV commands. The steps go through module attributes, so a replaced
// helper or "system" is the one called.
void run_setup() {
    nb::object self = module();
    nb::object system = b::state(self, "system");
    nb::object distro = system.attr("get_linux_distribution_info")();
    nb::object distro_name = distro[nb::int_(0)];
    nb::object distro_version = distro[nb::int_(1)];
    // Must stay ahead of chown and run_commands: a refused host is left before either has touched
    // it.
    self.attr("__assert_can_run_linux_setup")(distro_name, distro_version);

    nb::object user = system.attr("get_os_user_name")();
    system.attr("chown")(b::state(self, "config").attr("system_folder_path"), user, nb::arg("recursive") = true);

    // All three command lists are built before the first is run, so an error while building one
    // cannot leave the installation half done.
    nb::object docker_installation_commands = self.attr("__get_docker_linux_installation_commands")(distro_name);
    nb::object nvidia_container_toolkit_installation_commands =
        self.attr("__get_nvidia_container_toolkit_linux_installation_commands")(distro_name, distro_version);
    nb::object opencv_installation_commands = self.attr("__get_opencv_linux_installation_commands")();

    // Set only by the two conditional installs. The OpenCV commands run on each setup and do not
    // count.
    bool executed_something = false;
    if (!b::truthy(system.attr("program_exists")("docker"))) {
        system.attr("run_commands")(docker_installation_commands);
        executed_something = true;
    }
    if (!b::truthy(system.attr("program_exists")("nvidia-container-runtime"))) {
        system.attr("run_commands")(nvidia_container_toolkit_installation_commands);
        executed_something = true;
    }
    b::write_stdout("\n");
    system.attr("run_commands")(opencv_installation_commands);
    b::write_stdout("\n");
    b::state(self, "log").attr("info")("done");
    // With docker present and nvidia-container-runtime absent the flag is true and newgrp runs;
    // with both present it is skipped. It comes last because newgrp starts a new shell under the
    // docker group.
    if (executed_something) {
        nb::list newgrp;
        newgrp.append("newgrp docker");
        system.attr("run_commands")(newgrp);
    }
}

// An empty variable counts as unset. The result is a copy, so it does not depend on the
// environment's buffer afterwards.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

NB_MODULE(linux, m) {
    // These attributes are what b::state reads in the functions above, so their names must match
    // the strings used there.
    m.attr("system") = b::import("orvex.__internal.utils.system");
    m.attr("log") = b::import("orvex.__internal.utils.log");
    m.attr("config") = b::import("orvex.__internal.data.config");

    m.attr("SUPPORTED_DEBIAN_VERSIONS") = to_list(provision::SUPPORTED_DEBIAN_VERSIONS);
    m.attr("SUPPORTED_UBUNTU_VERSIONS") = to_list(provision::SUPPORTED_UBUNTU_VERSIONS);
    // The vendors' public package repositories; a mirror can stand in through the environment.
    std::string docker_repository = env_or("ORVEX_DOCKER_REPOSITORY_URL", kDefaultDockerRepository);
    // The environment is read once, at import: setting the variable later does not change the
    // address, while assigning the module attribute does.
    std::string nvidia_repository = env_or("ORVEX_NVIDIA_REPOSITORY_URL", kDefaultNvidiaRepository);
    m.attr("DOCKER_REPOSITORY_URL") = nb::str(docker_repository.c_str());
    m.attr("NVIDIA_REPOSITORY_URL") = nb::str(nvidia_repository.c_str());

    m.def("run_setup", run_setup);
    // run_setup finds this and the other helpers by these exact names, so a rename must be made in
    // both places.
    m.def("__get_docker_linux_installation_commands", docker_commands, nb::arg("distro_name").none());
    m.def("__get_nvidia_container_toolkit_linux_installation_commands", nvidia_commands, nb::arg("distro_name").none(),
          nb::arg("distro_version").none());
    m.def("__get_opencv_linux_installation_commands",
          [] { return to_list(provision::opencv_installation_commands()); });
    m.def("__get_supported_linux_versions", supported_versions, nb::arg("distro_name").none());
    // None is admitted so that an unknown distribution gets the unsupported family message:
    // supported_versions returns None for it, and the check raises from there instead of failing
    // on the argument type.
    m.def("__assert_can_run_linux_setup", assert_can_run, nb::arg("distro_name").none(),
          nb::arg("distro_version").none());
}
