// Shared by the algorithm and machine records: a save is one INSERT OR REPLACE, so the row that
// holds the same unique value (the algorithm's name, or the one machine row) is replaced by a
// fresh row in one statement and one transaction, whatever concurrent commands write meanwhile.
#pragma once

#include "bridge/bridge.hpp"

namespace orvex::persistance {

inline void replace_row(nb::handle session, nb::handle model, nb::dict values) {
    nb::object statement =
        bridge::import("sqlalchemy").attr("insert")(model).attr("prefix_with")("OR REPLACE").attr("values")(values);
    try {
        session.attr("execute")(statement);
        session.attr("commit")();
    } catch (nb::python_error&) {
        // The session stays usable for the caller's next step (a failed write is not pending).
        session.attr("rollback")();
        throw;
    }
}

}  // namespace orvex::persistance
