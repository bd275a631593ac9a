// orvex.__internal.data.persistance.machines: this host's one registration row.
#include "bridge/bridge.hpp"
#include "orvex/__internal/data/persistance/replace_row.hpp"

namespace b = orvex::bridge;

namespace {

// Reads, replaces and deletes the single machine row through the shared SQLAlchemy session.
// Session and model are fetched from module state on each call, and get is the lookup that both
// delete and is_registered build on.
constexpr const char* kModule = "orvex.__internal.data.persistance.machines";

nb::object session() { return b::state(b::import(kModule), "session"); }
nb::object model() { return b::state(b::import(kModule), "Machine"); }

// No filter is needed with a single row: one_or_none gives None for an empty table and raises if
// it finds several.
nb::object get() { return session().attr("query")(model()).attr("one_or_none")(); }

void delete_() {
    nb::object machine = get();
    // With nothing registered, delete ends here without a commit.
    if (!b::truthy(machine)) return;
    nb::object db = session();
    db.attr("delete")(machine);
    db.attr("commit")();
}

// The table admits one row (a unique index): a save replaces it.
void save(nb::handle uuid, nb::handle project_key) {
    nb::dict values;
    values["uuid"] = uuid;
    values["project_key"] = project_key;
    // The commit, or the rollback on failure, happens inside replace_row.
    orvex::persistance::replace_row(session(), model(), values);
}

}  // namespace

NB_MODULE(machines, m) {
    m.attr("session") = b::import("orvex.__internal.data.persistance.config").attr("session");
    m.attr("Machine") = b::import("orvex.__internal.data.persistance.models").attr("Machine");
    m.def("get", get);
    m.def("is_registered", [] { return !get().is_none(); });
    m.def("save", save, nb::arg("uuid").none(), nb::arg("project_key").none());
    m.def("delete", delete_);
}
