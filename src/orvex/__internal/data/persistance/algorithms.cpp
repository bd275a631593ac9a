// orvex.__internal.data.persistance.algorithms: the rows of the algorithms installed on this host,
// at most one per name, every change committed at once.
#include "bridge/bridge.hpp"

namespace b = orvex::bridge;

namespace {

constexpr const char* kModule = "orvex.__internal.data.persistance.algorithms";

nb::object session() { return b::state(b::import(kModule), "session"); }
nb::object model() { return b::state(b::import(kModule), "Algorithm"); }

nb::object get(nb::handle name) {
    return session().attr("query")(model()).attr("filter_by")(nb::arg("name") = name).attr("one_or_none")();
}

void save(nb::handle name, nb::handle field_name, nb::handle subfield_name, nb::handle label_format) {
    nb::object db = session();
    nb::object algorithm = get(name);
    if (b::truthy(algorithm)) {
        db.attr("delete")(algorithm);
        db.attr("commit")();
    }
    algorithm = model()(nb::arg("name") = name, nb::arg("field_name") = field_name,
                        nb::arg("subfield_name") = subfield_name, nb::arg("label_format") = label_format);
    db.attr("add")(algorithm);
    db.attr("commit")();
}

// A name without a row is nothing to delete: no session call is made.
void delete_(nb::handle name) {
    nb::object algorithm = get(name);
    if (algorithm.is_none()) return;
    nb::object db = session();
    db.attr("delete")(algorithm);
    db.attr("commit")();
}

}  // namespace

NB_MODULE(algorithms, m) {
    m.attr("session") = b::import("orvex.__internal.data.persistance.config").attr("session");
    m.attr("Algorithm") = b::import("orvex.__internal.data.persistance.models").attr("Algorithm");
    m.def("get", get, nb::arg("name").none());
    m.def("save", save, nb::arg("name").none(), nb::arg("field_name").none(), nb::arg("subfield_name").none(),
          nb::arg("label_format").none());
    m.def("delete", delete_, nb::arg("name").none());
}
