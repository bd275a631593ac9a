// orvex.__internal.controllers.algorithm.operations: the ls, ps, remove and kill commands of
// algorithms.
#include "bridge/bridge.hpp"
#include "bridge/os.hpp"
#include "bridge/signals.hpp"
#include "orvex/__internal/controllers/algorithm/algorithms_lock.hpp"
#include "orvex/__internal/controllers/controller_support.hpp"

#include <optional>

#include <stdexcept>

namespace b = orvex::bridge;
namespace ctl = orvex::controllers;

namespace {

// Backs four console commands on algorithms. The two listings turn database rows or running
// containers into table cells, and print a plain line instead of a table when there are none.
// Removal is the involved path: under the host-wide algorithms lock it reads the record, restores
// set-aside weights, kills containers, deletes image and folder, drops the usage entry, and
// deletes the record last. Killing takes no lock and acts on one container id or on all of them.
constexpr const char* kModule = "orvex.__internal.controllers.algorithm.operations";

// Imported at the call, not when this module loads.
nb::object container() { return b::import("orvex.__internal.utils.docker.container"); }

// A None in a column becomes an empty cell, so an incomplete row still prints.
void list_installed() {
    nb::object session = b::import("orvex.__internal.data.persistance.config").attr("session");
    nb::object model = b::import("orvex.__internal.data.persistance.models").attr("Algorithm");
    nb::object rows = session.attr("query")(model).attr("order_by")(model.attr("name")).attr("all")();
    std::vector<orvex::console::Row> table;
    for (nb::handle row : rows) {
        table.push_back({ctl::cell(row.attr("name")), ctl::cell(row.attr("field_name")),
                         ctl::cell(row.attr("subfield_name")), ctl::cell(row.attr("label_format"))});
    }
    if (table.empty()) return ctl::info("no algorithms installed");
    ctl::print_table({"NAME", "FIELD", "SUBFIELD", "LABEL FORMAT"}, table);
}

void list_running() {
    std::vector<orvex::console::Row> table;
    for (nb::handle entry : container().attr("get_all_algorithms_running")()) {
        table.push_back({ctl::cell(entry["id"]), ctl::cell(entry["name"])});
    }
    if (table.empty()) return ctl::info("no algorithms running");
    ctl::print_table({"ID", "NAME"}, table);
}

// Drops usage[field][subfield][name], written back like every change of the shelf.
void forget_usage(nb::handle record, nb::handle name) {
    nb::object shelf = b::import("orvex.__internal.data.algorithm.usage").attr("get_shelve")();
    if (shelf.is_none()) throw std::runtime_error("the usage shelf cannot be opened");
    nb::object field_name = record.attr("field_name");
    // The result is three-way: 1 found, 0 absent, -1 with a Python error pending, which has to be
    // thrown on rather than read as "present".
    int present = PySequence_Contains(shelf.attr("keys")().ptr(), field_name.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) return;
    nb::object field = shelf[field_name];
    nb::object subfield = field.attr("get")(record.attr("subfield_name"));
    // Also covers a missing subfield, for which get gives None: there is nothing to forget.
    if (!PyDict_Check(subfield.ptr())) return;
    // The None default makes a name without an entry a no-op instead of a KeyError.
    subfield.attr("pop")(name, nb::none());
    shelf[field_name] = field;
}

// Waits for the algorithms lock (an install of the same name may be running), saying so once.
orvex::FileLock wait_for_lock() {
    // One wait object serves every try; a new one per try would lose track of having already told
    // the user.
    orvex::LockWait wait = ctl::algorithms_lock_wait();
    std::optional<orvex::FileLock> lock;
    while (!(lock = ctl::try_algorithms_lock(wait))) b::sleep(orvex::LockWait::kPollSeconds);
    // Ownership passes to the caller, who holds the lock for as long as the returned object lives.
    return std::move(*lock);
}

void remove_algorithm(nb::handle args) {
    nb::object algorithms = b::import("orvex.__internal.data.persistance.algorithms");
    nb::object name = args.attr("algorithm_name");
    if (!ctl::truthy(name))
        b::raise(kModule, "AlgorithmNotInstalled", "please, name the algorithm to remove.\n\n    Usage: orvex remove NAME\n");
    // Installed names are text: a name whose bytes are none names nothing installed.
    bool installable = ctl::plain_name(name) && b::fs_utf8(name);
    // Declared at function scope so the lock is held from before the record is read until the
    // return; no install can slip in between.
    std::optional<orvex::FileLock> lock;
    if (installable) lock.emplace(wait_for_lock());
    // A name that cannot be installed skips the lookup and ends in the "not installed" error
    // below.
    nb::object record = installable ? algorithms.attr("get")(name) : nb::none();
    if (record.is_none()) {
        // A killed first install leaves an image and weights without a record.
        nb::object setup = b::import("orvex.__internal.controllers.algorithm.setup");
        if (installable && b::truthy(setup.attr("clear_leftovers")(name)))
            return ctl::success(b::shown(name) + " was not installed: what an interrupted install of it left is removed");
        b::raise(kModule, "AlgorithmNotInstalled", b::shown(name) + " is not installed.\n\n    Usage: orvex remove NAME\n");
    }
    // Weights a killed re-install set aside are put back first: a remove that fails later
    // leaves the algorithm's weights whole.
    b::import("orvex.__internal.controllers.algorithm.setup").attr("recover_weights")(name);
    nb::object containers = container();
    for (nb::handle entry : containers.attr("get_all_algorithms_running")()) {
        // Matched by name, so several containers of one algorithm are all killed. This precedes
        // the image removal because Docker will not remove an image that a running container uses.
        if (nb::borrow(entry["name"]).equal(name)) containers.attr("kill_algorithm")(entry["id"]);
    }
    b::import("orvex.__internal.utils.docker.image").attr("remove")(name);
    nb::object folder = b::import("orvex.__internal.controllers.algorithm.setup").attr("get_algorithm_folder_path")(name);
    // An algorithm installed without weights may have no folder, since install creates it only
    // when fetching weights.
    if (ctl::truthy(b::import("orvex.__internal.utils.io.info").attr("folder_exists")(folder)))
        b::import("orvex.__internal.utils.io.operations").attr("remove_folder")(folder);
    // A damaged usage entry must not keep the algorithm installed: it is left for the user to see.
    std::string problem;
    try {
        forget_usage(record, name);
    } catch (nb::python_error& error) {
        // KeyboardInterrupt is not an Exception, so it leaves here with the record still in place.
        if (!error.matches(PyExc_Exception)) throw;
        problem = b::shown(error.value());
        // An empty problem means success below, so an error without text, such as a bare
        // ValueError(), is reported as "ValueError".
        if (problem.empty()) problem = Py_TYPE(error.value().ptr())->tp_name;
    } catch (const std::runtime_error& error) {
        problem = error.what();
    }
    if (!problem.empty()) {
        std::string path = b::shown(b::import("orvex.__internal.data.config").attr("algorithms_usage_shelve_path"));
        ctl::info("warning: the usage entry of " + b::shown(name) + " was left in the usage shelf " + path + ": " + problem);
    }
    // Last on purpose: if an earlier step throws, the record survives and the same command can be
    // run again.
    algorithms.attr("delete")(name);
    ctl::success(b::shown(name) + " removed");
}

void kill_algorithm(nb::handle args) {
    nb::object containers = container();
    nb::object algorithm_id = args.attr("algorithm_id");
    // A given id is passed on directly, without checking the running list first.
    if (!algorithm_id.is_none()) {
        containers.attr("kill_algorithm")(algorithm_id);
        return;
    }
    if (PyObject_Length(containers.attr("get_all_algorithms_running")().ptr()) == 0)
        return ctl::info("no algorithms running");
    containers.attr("kill_all_algorithms")();
}

}  // namespace

NB_MODULE(operations, m) {
    // remove_algorithm raises this class by module and name, so both strings must match the ones
    // used there.
    b::define_class(m, "AlgorithmNotInstalled", {}, PyExc_Exception);
    m.def("list_installed", list_installed);
    m.def("list_running", list_running);
    m.def("remove_algorithm", remove_algorithm, nb::arg("args"));
    m.def("kill_algorithm", kill_algorithm, nb::arg("args"));
}
