// orvex.__internal.controllers.user.profile: loads the user's profile from the platform into
// the process's profile store.
#include "bridge/bridge.hpp"

namespace b = orvex::bridge;

namespace {

// Copies the three values returned by the user_profile connector into the user_profile_data
// module, and reports whether that store is filled. get_and_save fetches, checks the count and
// then calls the setters; is_loaded reads the store's fields back without fetching anything. Both
// look up their collaborators on the module object at call time, so the attributes set at module
// init must exist first.
constexpr const char* kModule = "orvex.__internal.controllers.user.profile";

nb::object get_and_save() {
    nb::object self = b::import(kModule);
    nb::object store = b::state(self, "user_profile_data");
    nb::object profile = b::state(self, "user_profile").attr("get")();
    // Exactly three values, taken apart before anything is stored.
    nb::object values = nb::steal(PySequence_Tuple(profile.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    Py_ssize_t count = PyTuple_GET_SIZE(values.ptr());
    if (count > 3) b::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (count < 3)
        b::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(count) + ")");
    // PyTuple_GET_ITEM returns borrowed references, so values must outlive these three calls.
    store.attr("set_id")(nb::handle(PyTuple_GET_ITEM(values.ptr(), 0)));
    store.attr("set_plan_name")(nb::handle(PyTuple_GET_ITEM(values.ptr(), 1)));
    store.attr("set_error_logging")(nb::handle(PyTuple_GET_ITEM(values.ptr(), 2)));
    return store;
}

bool is_loaded() {
    nb::object store = b::state(b::import(kModule), "user_profile_data");
    nb::object user_id = store.attr("user_id");
    nb::object plan_name = store.attr("plan_name");
    nb::object error_logging = store.attr("error_logging");
    // Only None counts as missing: an error_logging of False still means loaded.
    return !user_id.is_none() && !plan_name.is_none() && !error_logging.is_none();
}

}  // namespace

NB_MODULE(profile, m) {
    m.attr("user_profile") = b::import("orvex.__internal.connectors.user.profile");
    m.attr("user_profile_data") = b::import("orvex.__internal.data.user.profile");
    m.def("get_and_save", get_and_save);
    m.def("is_loaded", is_loaded);
}
