// orvex.__internal.data.persistance.algorithms: the rows of the algorithms installed on this host,
// at most one per name (a unique index), every change committed at once.
#include "bridge/bridge.hpp"
#include "orvex/__internal/data/persistance/replace_row.hpp"

namespace b = orvex::bridge;

namespace {

constexpr const char* kModule = "orvex.__internal.data.persistance.algorithms";

nb::object session() { return b::state(b::import(kModule), "session"); }
nb::object model() { return b::state(b::import(kModule), "Algorithm"); }

nb::object get(nb::handle name) {
    return session().attr("query")(model()).attr("filter_by")(nb::arg("name") = name).attr("one_or_none")();
}

// The name is unique in the table: the old row of that name, if any, is replaced by a fresh one.
void save(nb::handle name, nb::handle field_name, nb::handle subfield_name, nb::handle label_format) {
    nb::dict values;
    values["name"] = name;
    values["field_name"] = field_name;
    values["subfield_name"] = subfield_name;
    values["label_format"] = label_format;
    orvex::persistance::replace_row(session(), model(), values);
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
