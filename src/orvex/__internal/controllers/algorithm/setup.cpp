// orvex.__internal.controllers.algorithm.setup: the install command. The platform names the
// algorithm's field, versions and weights; the image comes from the registry, the weights into
// the algorithm's folder under temporary names, then the usage entry and the record, and only
// then the switch (the image's plain tag, the weights' names). An install that fails or is
// cancelled leaves what was installed before exactly as it was.
#include "bridge/bridge.hpp"
#include "bridge/coro.hpp"
#include "bridge/errors.hpp"
#include "bridge/os.hpp"
#include "core/common/durable.hpp"
#include "core/fs/files.hpp"
#include "orvex/__internal/controllers/algorithm/algorithms_lock.hpp"
#include "orvex/__internal/controllers/controller_support.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <string>
#include <vector>

namespace b = orvex::bridge;
namespace ctl = orvex::controllers;
using b::Coroutine;

namespace {

constexpr const char* kModule = "orvex.__internal.controllers.algorithm.setup";
constexpr const char* kUsage = "\n\n    Usage: orvex install NAME [-v VERSION] [-w WEIGHTS ...]\n";

[[noreturn]] void refuse(const std::string& message) { b::raise(kModule, "AlgorithmInstallError", message); }

nb::object algorithms_folder_path() {
    nb::object system_folder = b::import("orvex.__internal.data.config").attr("get_system_folder_path")();
    return b::import("orvex.__internal.utils.system").attr("join_paths")(system_folder, "algorithms");
}

nb::object folder_path(nb::handle algorithm_name) {
    return b::import("orvex.__internal.utils.system").attr("join_paths")(algorithms_folder_path(), algorithm_name);
}

// Clears what a killed first install of the name left (it has no record): the image tags of
// the name and its folder. True when there was something.
bool clear_leftovers(nb::handle algorithm_name) {
    bool found = b::truthy(b::import("orvex.__internal.utils.docker.image").attr("remove")(algorithm_name));
    nb::object folder = folder_path(algorithm_name);
    if (std::filesystem::exists(b::fs_path(folder))) {
        b::import("orvex.__internal.utils.io.operations").attr("remove_folder")(folder);
        found = true;
    }
    return found;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "none" : out;
}

// The offered weights the user named, in the order first named (a name given twice is taken
// once); every one must exist and name a plain file and a URL, each file its own.
std::vector<nb::object> chosen_weights(nb::handle info, nb::handle requested, const std::string& name) {
    nb::object offered = ctl::field(info, "weights");
    std::vector<nb::object> chosen, chosen_names;
    if (requested.is_none()) return chosen;
    for (nb::handle wanted : requested) {
        if (std::any_of(chosen_names.begin(), chosen_names.end(), [&](const nb::object& n) { return n.equal(wanted); }))
            continue;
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
            refuse(name + " offers no weights named " + b::shown(wanted) + " (offered: " + join(names) + ")");
        nb::object file_name = ctl::field(found, "file_name");
        if (!ctl::plain_name(file_name) || !PyUnicode_Check(ctl::field(found, "url").ptr()))
            refuse("the platform gave an unusable file for the weights " + b::shown(wanted));
        for (size_t k = 0; k < chosen.size(); ++k) {
            if (ctl::field(chosen[k], "file_name").equal(file_name))
                refuse("the platform gave one file " + b::shown(file_name) + " for the weights " +
                       b::shown(chosen_names[k]) + " and " + b::shown(wanted));
        }
        chosen.push_back(found);
        chosen_names.push_back(nb::borrow(wanted));
    }
    return chosen;
}

std::string usage_shelf_path() {
    return b::shown(b::import("orvex.__internal.data.config").attr("algorithms_usage_shelve_path"));
}

// The values of the platform's reply that name the record and the usage entry.
void check_reply(nb::handle info, const std::string& name) {
    for (const char* key : {"field_name", "subfield_name", "label_format"}) {
        if (!PyUnicode_Check(ctl::field(info, key).ptr()))
            refuse("the platform's reply for " + name + " has no text " + key + ": nothing was installed");
    }
}

// The usage entry is made last and must not fail then: the shelf opens, and the levels above the
// entry that exist already are maps.
void check_usage(nb::handle usage, nb::handle info) {
    std::string path = usage_shelf_path();
    nb::object shelf = usage.attr("get_shelve")();
    if (shelf.is_none()) refuse("the usage shelf " + path + " cannot be opened: move it away and install again");
    nb::object field_name = ctl::field(info, "field_name");
    nb::object subfield_name = ctl::field(info, "subfield_name");
    std::string where = b::str(field_name);
    try {
        nb::object level = shelf.attr("get")(field_name);
        if (!level.is_none() && PyDict_Check(level.ptr())) {
            where += "/" + b::str(subfield_name);
            level = level.attr("get")(subfield_name);
        }
        if (level.is_none() || PyDict_Check(level.ptr())) return;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    refuse("the usage shelf " + path + " holds a damaged entry " + where +
           ": move the shelf away and install again (nothing was installed)");
}

// The temporary weights files an install writes: hidden, with the process id, ".partial".
bool partial_weights_name(const std::string& name) {
    constexpr std::string_view suffix = ".partial";
    return name.size() > suffix.size() + 1 && name.front() == '.' &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Earlier builds set the installed weights NAME aside by renaming them to
// ".NAME.PID.previous.partial" before the new file took the name: a re-install killed between
// the two renames left the only copy of the earlier weights there. NAME for such a file.
std::string set_aside_weights(const std::string& name) {
    constexpr std::string_view suffix = ".previous.partial";
    if (!partial_weights_name(name) || name.size() <= suffix.size() + 1 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    std::string rest = name.substr(1, name.size() - 1 - suffix.size());  // NAME.PID
    size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size() ||
        rest.find_first_not_of("0123456789", dot + 1) != std::string::npos)
        return {};
    return rest.substr(0, dot);
}

// What a killed install left beside installed weights (the lock is held, so no running install
// owns any of it): its temporary files go, but weights set aside whose name is empty are put
// back under it, never removed. Where the name holds a file, the killed install had put its
// new weights in place (its record saved): the earlier ones are what it would have removed.
void recover_weights(const std::string& weights_folder) {
    if (!std::filesystem::is_directory(weights_folder)) return;
    for (const std::string& name : orvex::fs::list_names(weights_folder)) {
        if (!partial_weights_name(name)) continue;
        std::string path = weights_folder + "/" + name;
        if (std::string original = set_aside_weights(name); !original.empty()) {
            std::string target = weights_folder + "/" + original;
            struct stat st {};
            if (::lstat(target.c_str(), &st) != 0) {
                if (errno != ENOENT || ::rename(path.c_str(), target.c_str()) != 0) b::raise_os_error(errno, path, target);
                continue;
            }
        }
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

// Keeps the installed weights at `path` under `backup` too (a second link to the file, or a copy
// where the file system has no links) before the new file is renamed over `path`: the name
// never goes without a file, so a killed install leaves the earlier weights or the new ones.
void keep_earlier(const std::string& path, const std::string& backup) {
    ::unlink(backup.c_str());  // a stale one of an earlier process with this id
    if (::link(path.c_str(), backup.c_str()) == 0) return;
    int code = errno;
    if (code != EPERM && code != EOPNOTSUPP && code != EMLINK && code != ENOSYS) b::raise_os_error(code, path, backup);
    try {
        orvex::fs::copy_new_file(path, backup);
    } catch (const orvex::OsError& error) {
        b::raise_os_error(error);
    }
}

// Makes a written file's data, or a folder's entries, durable; a failure is the install's OSError.
void sync(const std::string& path) {
    try {
        orvex::sync_path(path);
    } catch (const orvex::OsError& error) {
        b::raise_os_error(error);
    }
}

// What an install changes, noted before it starts so that a failed or cancelled one puts back
// exactly what was there: image tags (moved ones point to their earlier image again, new ones
// go), folders it made (when empty), its temporary weights files, the installed weights it
// replaced, and, once saved, the record.
struct Undo {
    nb::object algorithm_name;
    nb::object tags_before;  // reference -> image id
    nb::object record_before;  // the record, or None
    std::vector<std::string> new_folders;  // innermost first
    std::vector<std::string> partial_files;
    struct Placed {
        std::string path, backup;  // backup empty: there was no file before
    };
    std::vector<Placed> placed;
    bool record_saved = false;
    nb::object usage_field;         // the usage shelf's entry of the field, as it was
    nb::object usage_field_before;  // ... a copy of it, or None when there was none
    bool usage_touched = false;

    // Notes the usage shelf's entry of the field before the install adds to it.
    void note_usage(nb::handle shelf, nb::handle field_name) {
        usage_field = nb::borrow(field_name);
        int present = PySequence_Contains(shelf.attr("keys")().ptr(), field_name.ptr());
        if (present < 0) throw nb::python_error();
        usage_field_before =
            present ? b::import("copy").attr("deepcopy")(shelf[field_name]) : nb::none();
    }

    void note_folder(nb::handle folder) {
        std::string path = b::fs_path(folder);
        if (!std::filesystem::exists(path)) new_folders.insert(new_folders.begin(), path);
    }

    void run() {
        std::error_code ignored;
        for (const std::string& path : partial_files) std::filesystem::remove(path, ignored);
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
            if (it->backup.empty())
                std::filesystem::remove(it->path, ignored);
            else
                std::filesystem::rename(it->backup, it->path, ignored);
        }
        for (const std::string& path : new_folders) std::filesystem::remove(path, ignored);  // only if empty
        // The first failure is the one the user sees; what cannot be put back goes with `orvex remove`.
        attempt([&] {
            b::import("orvex.__internal.utils.docker.image").attr("restore")(algorithm_name, tags_before);
        });
        if (usage_touched) {
            attempt([&] {
                nb::object shelf = b::import("orvex.__internal.data.algorithm.usage").attr("get_shelve")();
                if (usage_field_before.is_none()) {
                    if (PyObject_DelItem(shelf.ptr(), usage_field.ptr()) != 0) throw nb::python_error();
                } else
                    shelf[usage_field] = usage_field_before;
            });
        }
        if (!record_saved) return;
        attempt([&] {
            nb::object algorithms = b::import("orvex.__internal.data.persistance.algorithms");
            if (record_before.is_none()) {
                algorithms.attr("delete")(algorithm_name);
            } else {
                algorithms.attr("save")(algorithm_name, record_before.attr("field_name"),
                                        record_before.attr("subfield_name"), record_before.attr("label_format"));
            }
        });
    }

    template <class F>
    static void attempt(F&& step) {
        try {
            step();
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
};

// Waits for the algorithms lock, saying so once.
Coroutine take_lock(std::optional<orvex::FileLock>* lock) {
    orvex::LockWait wait = ctl::algorithms_lock_wait();
    while (!(*lock = ctl::try_algorithms_lock(wait)))
        co_await b::import("asyncio").attr("sleep")(orvex::LockWait::kPollSeconds);
    co_return nb::none();
}

Coroutine install(nb::object args) {
    nb::object name_value = args.attr("algorithm_name");
    if (!ctl::plain_name(name_value)) refuse(std::string("please, name the algorithm to install.") + kUsage);
    std::string name = b::shown(name_value);
    nb::object info = b::import("orvex.__internal.connectors.algorithm").attr("get")(name_value);
    check_reply(info, name);

    std::vector<std::string> versions;
    nb::object listed = ctl::field(info, "versions");
    if (PyList_Check(listed.ptr()))
        for (nb::handle version : listed) versions.push_back(b::str(version));
    nb::object requested_version = args.attr("version");
    nb::object version = requested_version.is_none() ? ctl::field(info, "default_version") : requested_version;
    if (version.is_none() || std::find(versions.begin(), versions.end(), b::str(version)) == versions.end())
        refuse(name + " has no version " + ctl::cell(version) + " (available: " + join(versions) + ")");
    nb::object version_text = nb::str(b::str(version).c_str());
    std::vector<nb::object> weights = chosen_weights(info, args.attr("weights"), name);

    nb::object usage = b::import("orvex.__internal.data.algorithm.usage");
    check_usage(usage, info);

    std::optional<orvex::FileLock> lock;
    co_await b::make_coroutine(take_lock(&lock), "take_lock");

    nb::object system = b::import("orvex.__internal.utils.system");
    nb::object operations = b::import("orvex.__internal.utils.io.operations");
    nb::object image = b::import("orvex.__internal.utils.docker.image");
    nb::object algorithms = b::import("orvex.__internal.data.persistance.algorithms");
    nb::object download = b::import("orvex.__internal.utils.http").attr("download_file_from_url");
    nb::object folder = folder_path(name_value);
    nb::object weights_folder = system.attr("join_paths")(folder, "weights");
    nb::object record_before = algorithms.attr("get")(name_value);
    // Without a record, images and weights of the name are what a killed install left.
    if (record_before.is_none()) clear_leftovers(name_value);
    recover_weights(b::fs_path(weights_folder));
    Undo undo{name_value, image.attr("tagged")(name_value), record_before};
    undo.note_folder(algorithms_folder_path());
    undo.note_folder(folder);
    undo.note_folder(weights_folder);
    std::string suffix = "." + std::to_string(getpid());

    // The new weights are fetched under temporary names beside the installed ones; the installed
    // version (its weights and the image's plain tag) stays until the record is saved.
    std::vector<std::pair<nb::object, nb::object>> fetched;  // (temporary, final)
    std::optional<nb::python_error> failure;
    try {
        ctl::info("pulling " + name + " version " + b::str(version) + "...");
        image.attr("pull")(name_value, version_text);
        for (const nb::object& entry : weights) {
            operations.attr("create_folder_if_it_doesnt_exist")(weights_folder);
            nb::object file_name = ctl::field(entry, "file_name");
            nb::object destination = system.attr("join_paths")(weights_folder, file_name);
            nb::object partial =
                b::fs_text(orvex::fs::temporary_path(b::fs_path(destination), suffix + ".partial"));
            ctl::info("downloading the weights " + ctl::cell(ctl::field(entry, "name")) + "...");
            undo.partial_files.push_back(b::fs_path(partial));
            fetched.emplace_back(partial, destination);
            co_await download(ctl::field(entry, "url"), partial, nb::arg("resume") = false);
        }
        for (const std::string& path : undo.partial_files) sync(path);
        nb::object entry = b::import("types").attr("SimpleNamespace")(
            nb::arg("name") = name_value, nb::arg("field_name") = ctl::field(info, "field_name"),
            nb::arg("subfield_name") = ctl::field(info, "subfield_name"));
        undo.note_usage(usage.attr("get_shelve")(), ctl::field(info, "field_name"));
        undo.usage_touched = true;
        usage.attr("get_usage_from_shelve")(entry);
        // The record marks the algorithm as installed; the switch to the new version follows it.
        algorithms.attr("save")(name_value, ctl::field(info, "field_name"), ctl::field(info, "subfield_name"),
                                ctl::field(info, "label_format"));
        undo.record_saved = true;
        image.attr("tag")(name_value, version_text);
        for (const auto& [partial, destination] : fetched) {
            std::string path = b::fs_path(destination);
            std::string backup;
            if (std::filesystem::exists(path)) {
                backup = orvex::fs::temporary_path(path, suffix + ".earlier.partial");
                keep_earlier(path, backup);
            }
            undo.placed.push_back({path, backup});
            operations.attr("rename_file")(partial, destination);
        }
        undo.partial_files.clear();
        if (!fetched.empty()) sync(b::fs_path(weights_folder));
    } catch (nb::python_error& error) {
        failure.emplace(std::move(error));
    } catch (...) {
        // Any other failure (a std::filesystem error, ...) is undone the same way.
        undo.run();
        throw;
    }
    if (failure) {
        undo.run();
        if (b::is_cancellation(*failure)) {  // the download's own end of a Ctrl-C
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw nb::python_error();
        }
        throw std::move(*failure);
    }
    std::error_code ignored;
    for (const Undo::Placed& placed : undo.placed)
        if (!placed.backup.empty()) std::filesystem::remove(placed.backup, ignored);
    ctl::success(name + " installed");
    co_return nb::none();
}

}  // namespace

NB_MODULE(setup, m) {
    b::define_class(m, "AlgorithmInstallError", {}, PyExc_Exception);
    m.def("install", [](nb::object args) { return b::make_coroutine(install(args), "install"); }, nb::arg("args"));
    m.def("get_algorithm_folder_path", folder_path, nb::arg("algorithm_name"));
    m.def("clear_leftovers", clear_leftovers, nb::arg("algorithm_name"));
    m.def("recover_weights", [](nb::handle algorithm_name) {
        recover_weights(b::fs_path(b::import("orvex.__internal.utils.system").attr("join_paths")(
            folder_path(algorithm_name), "weights")));
    }, nb::arg("algorithm_name"));
}
