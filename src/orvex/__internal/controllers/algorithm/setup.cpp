// orvex.__internal.controllers.algorithm.setup: the install command. The platform names the
// algorithm's field, versions and weights; the image comes from the registry, the weights into
// the algorithm's folder, and the record and usage entry are written last.
#include "bridge/bridge.hpp"
#include "bridge/coro.hpp"
#include "orvex/__internal/controllers/controller_support.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace b = orvex::bridge;
namespace ctl = orvex::controllers;
using b::Coroutine;

namespace {

constexpr const char* kModule = "orvex.__internal.controllers.algorithm.setup";
constexpr const char* kUsage = "\n\n    Usage: orvex install NAME [-v VERSION] [-w WEIGHTS ...]\n";

[[noreturn]] void refuse(const std::string& message) { b::raise(kModule, "AlgorithmInstallError", message); }

nb::object folder_path(nb::handle algorithm_name) {
    nb::object system_folder = b::import("orvex.__internal.data.config").attr("get_system_folder_path")();
    return b::import("orvex.__internal.utils.system").attr("join_paths")(system_folder, "algorithms", algorithm_name);
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "none" : out;
}

// The offered weights the user named, in the order named; every one must exist and name a plain
// file and a URL.
std::vector<nb::object> chosen_weights(nb::handle info, nb::handle requested, const std::string& name) {
    nb::object offered = ctl::field(info, "weights");
    std::vector<nb::object> chosen;
    if (requested.is_none()) return chosen;
    for (nb::handle wanted : requested) {
        nb::object found;
        std::vector<std::string> names;
        if (PyList_Check(offered.ptr())) {
            for (nb::handle entry : offered) {
                nb::object entry_name = ctl::field(entry, "name");
                names.push_back(ctl::cell(entry_name));
                if (!found.is_valid() && entry_name.equal(wanted)) found = nb::borrow(entry);
            }
        }
        std::sort(names.begin(), names.end());
        if (!found.is_valid())
            refuse(name + " offers no weights named " + b::str(wanted) + " (offered: " + join(names) + ")");
        if (!ctl::plain_name(ctl::field(found, "file_name")) || !PyUnicode_Check(ctl::field(found, "url").ptr()))
            refuse("the platform gave an unusable file for the weights " + b::str(wanted));
        chosen.push_back(found);
    }
    return chosen;
}

bool is_cancelled_download(nb::python_error& error) {
    // The download turns Ctrl-C into a plain error of its own.
    return error.type().ptr() == PyExc_Exception && b::str(error.value()) == "download cancelled";
}

Coroutine install(nb::object args) {
    nb::object name_value = args.attr("algorithm_name");
    if (!ctl::plain_name(name_value)) refuse(std::string("please, name the algorithm to install.") + kUsage);
    std::string name = b::str(name_value);
    nb::object info = b::import("orvex.__internal.connectors.algorithm").attr("get")(name_value);

    std::vector<std::string> versions;
    nb::object listed = ctl::field(info, "versions");
    if (PyList_Check(listed.ptr()))
        for (nb::handle version : listed) versions.push_back(b::str(version));
    nb::object requested_version = args.attr("version");
    nb::object version = requested_version.is_none() ? ctl::field(info, "default_version") : requested_version;
    if (version.is_none() || std::find(versions.begin(), versions.end(), b::str(version)) == versions.end())
        refuse(name + " has no version " + ctl::cell(version) + " (available: " + join(versions) + ")");
    std::vector<nb::object> weights = chosen_weights(info, args.attr("weights"), name);

    // Checked before anything changes: the usage entry is written last and must not fail then.
    nb::object usage = b::import("orvex.__internal.data.algorithm.usage");
    if (usage.attr("get_shelve")().is_none()) {
        std::string path = b::str(b::import("orvex.__internal.data.config").attr("algorithms_usage_shelve_path"));
        refuse("the usage shelf " + path + " cannot be opened: move it away and install again");
    }

    ctl::info("pulling " + name + " version " + b::str(version) + "...");
    b::import("orvex.__internal.utils.docker.image").attr("pull")(name_value, nb::str(b::str(version).c_str()));

    nb::object system = b::import("orvex.__internal.utils.system");
    nb::object operations = b::import("orvex.__internal.utils.io.operations");
    nb::object download = b::import("orvex.__internal.utils.http").attr("download_file_from_url");
    nb::object weights_folder = system.attr("join_paths")(folder_path(name_value), "weights");
    std::vector<std::string> fetched;
    bool cancelled = false;
    try {
        for (const nb::object& entry : weights) {
            operations.attr("create_folder_if_it_doesnt_exist")(weights_folder);
            nb::object destination = system.attr("join_paths")(weights_folder, ctl::field(entry, "file_name"));
            ctl::info("downloading the weights " + ctl::cell(ctl::field(entry, "name")) + "...");
            fetched.push_back(b::str(destination));
            co_await download(ctl::field(entry, "url"), destination, nb::arg("resume") = false);
        }
    } catch (nb::python_error& error) {
        // An interrupted or failed install leaves no half-written weights behind.
        std::error_code ignored;
        for (const std::string& path : fetched) std::filesystem::remove(path, ignored);
        if (!is_cancelled_download(error)) throw;
        cancelled = true;
    }
    if (cancelled) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }

    nb::object algorithms = b::import("orvex.__internal.data.persistance.algorithms");
    algorithms.attr("save")(name_value, ctl::field(info, "field_name"), ctl::field(info, "subfield_name"),
                            ctl::field(info, "label_format"));
    usage.attr("get_usage_from_shelve")(algorithms.attr("get")(name_value));
    ctl::success(name + " installed");
    co_return nb::none();
}

}  // namespace

NB_MODULE(setup, m) {
    b::define_class(m, "AlgorithmInstallError", {}, PyExc_Exception);
    m.def("install", [](nb::object args) { return b::make_coroutine(install(args), "install"); }, nb::arg("args"));
    m.def("get_algorithm_folder_path", folder_path, nb::arg("algorithm_name"));
}
