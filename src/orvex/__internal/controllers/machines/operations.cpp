// orvex.__internal.controllers.machines.operations: the ls command of machines, for this machine
// and for the project's machines on the platform.
#include "bridge/bridge.hpp"
#include "orvex/__internal/controllers/controller_support.hpp"

namespace b = orvex::bridge;
namespace ctl = orvex::controllers;

namespace {

nb::object setup() { return b::import("orvex.__internal.controllers.machines.setup"); }

// Renders a dict of model to count in the dict's own order: {"a": 2, "b": 1} gives "a x2, b x1".
// An empty dict and a value that is no dict, such as None, both give "none".
std::string gpus(nb::handle counts) {
    std::string out;
    if (PyDict_Check(counts.ptr())) {
        for (nb::handle model : counts) {
            out += (out.empty() ? "" : ", ") + b::str(model) + " x" + b::str(counts[model]);
        }
    }
    return out.empty() ? "none" : out;
}

// The uuid and project come from the local record; the other fields are gathered on this call by
// get_details of setup, so they show the machine as it is now and not as it was registered.
void list() {
    nb::object stored = b::import("orvex.__internal.data.persistance.machines").attr("get")();
    // Leaves before get_details, so nothing is gathered for a machine without a record.
    if (stored.is_none()) return ctl::info("this machine is not registered: orvex connect registers it with a project");
    nb::object details = setup().attr("get_details")();
    nb::object disk = ctl::field(details, "disk");
    auto value = [&](const char* key) { return ctl::cell(ctl::field(details, key)); };
    b::write_stdout(orvex::console::format_fields({
        {"uuid", ctl::cell(stored.attr("uuid"))},
        {"project", ctl::cell(stored.attr("project_key"))},
        {"name", value("name")},
        {"os", value("os")},
        {"cpu", value("cpu")},
        {"memory (B)", value("memory")},
        {"gpus", gpus(ctl::field(details, "gpus"))},
        {"disk free (B)", ctl::cell(ctl::field(disk, "free"))},
        {"private ip", value("private_ip")},
        {"public ip", value("public_ip")},
    }));
}

void list_all(nb::handle project_key) {
    // A falsy project_key falls back to the project stored with the account; with neither, this
    // raises MachineError and nothing is listed.
    nb::object key = setup().attr("get_project_key")(project_key);
    nb::object listed = b::import("orvex.__internal.connectors.machines").attr("list_all")(key);
    std::vector<orvex::console::Row> rows;
    for (nb::handle machine : listed) {
        nb::object details = ctl::field(machine, "details");
        // The cells follow the order of the table header below: a column added or moved here must
        // change there too.
        rows.push_back({ctl::cell(ctl::field(machine, "uuid")), ctl::cell(ctl::field(details, "name")),
                        ctl::cell(ctl::field(details, "os")), ctl::cell(ctl::field(details, "cpu")),
                        gpus(ctl::field(details, "gpus")),
                        ctl::truthy(ctl::field(machine, "connected")) ? "yes" : "no"});
    }
    if (rows.empty()) return ctl::info("project " + b::shown(key) + " has no machines");
    ctl::print_table({"UUID", "NAME", "OS", "CPU", "GPUS", "CONNECTED"}, rows);
}

}  // namespace

NB_MODULE(operations, m) {
    m.def("list", list);
    // none() lets None in, which get_project_key needs for its fallback.
    m.def("list_all", list_all, nb::arg("project_key").none());
}
