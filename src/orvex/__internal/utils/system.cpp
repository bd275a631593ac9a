// orvex.__internal.utils.system: the package's window onto the host.
#include "bridge/bridge.hpp"
#include "core/host/os_facts.hpp"

#include <nanobind/stl/string.h>

#include <cerrno>
#include <system_error>

namespace b = orvex::bridge;
namespace host = orvex::host;

namespace {

constexpr const char* kDefaultPublicIpCheckUrl = "https://ip.orvex.example";

[[noreturn]] void raise_os_error(const std::system_error& error, const char* filename = nullptr) {
    errno = error.code().value();
    if (filename) PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename);
    else PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

std::string required_env(const char* name) {
    auto value = host::env_value(name);
    if (!value) b::raise(PyExc_KeyError, name);
    return *value;
}

}  // namespace

NB_MODULE(system, m) {
    m.def("get_os_name", [] {
        try {
            return host::os_name();
        } catch (const std::system_error& error) {
            raise_os_error(error);
        }
    });
    m.def("get_os_user_name", [] {
        try {
            return host::os_user_name();
        } catch (const host::UserLookupError& error) {
            b::raise(PyExc_KeyError, error.what());
        } catch (const std::system_error& error) {
            raise_os_error(error);
        }
    });
    m.def("is_64bits", [] { return host::is_64bits(); });
    m.def("get_linux_distribution_info", [] {
        host::Distribution found;
        try {
            found = host::read_distribution();
        } catch (const std::system_error& error) {
            raise_os_error(error, "/etc/os-release");
        }
        return nb::make_tuple(host::normalise_distribution_name(found.name), found.version);
    });
    m.def("is_inside_google_colab", [] { return host::env_present("COLAB_GPU"); });
    m.def("is_inside_gcloud_vm", [] { return host::env_present("GCLOUD_VM_NAME"); });
    m.def("delete_gcloud_vm", [] {
        std::string name = required_env("GCLOUD_VM_NAME");
        std::string zone = required_env("GCLOUD_VM_ZONE");
        // The tool writes straight to the shared console: let our buffered lines go first.
        b::flush_stdout();
        int pid = host::spawn(host::gcloud_delete_vm_argv(name, zone));
        b::without_gil([pid] { host::wait_for_exit(pid); });
    });
    m.def("is_inside_container", [] { return host::env_present("ORVEX_ALGORITHM_CONTAINER"); });

    nb::object self = nb::borrow(m);
    m.def("is_using_raw_code", [self] { return b::state(self, "using_raw_code"); });
    m.def("set_using_raw_code", [self](nb::handle value) { b::set_state(self, "using_raw_code", value); },
          nb::arg("value").none());

    m.attr("using_raw_code") = true;
    m.attr("public_ip") = nb::none();
    auto url = host::env_value("ORVEX_PUBLIC_IP_CHECK_URL");
    m.attr("PUBLIC_IP_CHECK_URL") = (url && !url->empty()) ? *url : std::string(kDefaultPublicIpCheckUrl);
}
