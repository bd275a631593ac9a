// orvex.__internal.data.algorithm.usage: per-algorithm usage entries in the usage shelf, opened
// on first use and closed (written back) when the process ends.
#include "bridge/bridge.hpp"

namespace b = orvex::bridge;

namespace {

// Keeps one open usage shelf in module state and fills in missing entries for an algorithm.
// get_usage_from_shelve obtains the shelf through get_shelve, then walks field, subfield and name,
// creating each level that is absent. The handle is None until an open succeeds, and later calls
// reuse it.
constexpr const char* kModule = "orvex.__internal.data.algorithm.usage";

nb::object get_shelve() {
    nb::object self = b::import(kModule);
    nb::object usage_shelve = b::state(self, "usage_shelve");
    if (!usage_shelve.is_none()) return usage_shelve;
    try {
        nb::object path = b::state(self, "config").attr("algorithms_usage_shelve_path");
        usage_shelve = b::state(self, "io_operations").attr("open_shelve")(path);
        b::set_state(self, "usage_shelve", usage_shelve);
        // Reached only when this call opened the shelf, since later calls return early with the
        // stored one; close is therefore not registered again.
        b::state(self, "atexit").attr("register")(usage_shelve.attr("close"));
    } catch (nb::python_error& error) {
        // A shelf that cannot be opened is no usage at all; the next call tries again.
        if (!error.matches(PyExc_Exception)) throw;
    }
    return b::state(self, "usage_shelve");
}

bool contains(nb::handle container, nb::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    // A negative result means the membership test itself raised, which must not be read as absent.
    if (found < 0) throw nb::python_error();
    return found != 0;
}

void get_usage_from_shelve(nb::handle algorithm) {
    nb::object usage = get_shelve();
    if (usage.is_none()) b::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'keys'");
    // Starting empty, field "a", subfield "b" and name "c" lead to a → b → c with both counters 0.
    // Levels already present are left alone, so existing counts survive.
    if (!contains(usage.attr("keys")(), algorithm.attr("field_name"))) usage[algorithm.attr("field_name")] = nb::dict();
    nb::object field = usage[algorithm.attr("field_name")];
    if (!contains(field, algorithm.attr("subfield_name"))) field[algorithm.attr("subfield_name")] = nb::dict();
    // Read again through the shelf, so the subfield added just above must be visible there: this
    // relies on the shelf handing back the same inner dict, not a fresh copy.
    nb::object subfield = usage[algorithm.attr("field_name")][algorithm.attr("subfield_name")];
    if (!contains(subfield, algorithm.attr("name"))) {
        nb::dict entry;
        entry["inference_count"] = 0;
        entry["inference_time"] = 0;
        subfield[algorithm.attr("name")] = entry;
    }
}

}  // namespace

NB_MODULE(usage, m) {
    m.attr("io_operations") = b::import("orvex.__internal.utils.io.operations");
    m.attr("config") = b::import("orvex.__internal.data.config");
    m.attr("atexit") = b::import("atexit");
    m.attr("usage_shelve") = nb::none();
    m.attr("reports") = nb::dict();
    m.def("get_shelve", get_shelve);
    m.def("get_usage_from_shelve", get_usage_from_shelve, nb::arg("algorithm").none());
}
