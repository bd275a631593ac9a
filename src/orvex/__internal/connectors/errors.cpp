// orvex.__internal.connectors.errors: an error reply of the platform API becomes a typed error.
#include "bridge/bridge.hpp"
#include "bridge/errors.hpp"
#include "orvex/__internal/connectors/api_errors.hpp"

namespace b = orvex::bridge;

namespace {

bool equals(nb::handle status_code, long value) { return b::equal(status_code, nb::int_(value)); }

// The body's "error" value as it is, or every field's messages each followed by one space.
// Walked with Python's own protocols, so a body or a message of the wrong type fails as a
// TypeError.
nb::object get_error_messages(nb::handle response_data) {
    int has_error = PySequence_Contains(response_data.ptr(), nb::str("error").ptr());
    if (has_error < 0) throw nb::python_error();
    if (has_error) return response_data["error"];
    nb::object messages = nb::str("");
    nb::object space = nb::str(" ");
    for (nb::handle field : nb::iter(response_data)) {
        for (nb::handle message : nb::iter(response_data[field])) {
            nb::object item = nb::steal(PyNumber_Add(message.ptr(), space.ptr()));
            if (!item.is_valid()) throw nb::python_error();
            messages = nb::steal(PyNumber_Add(messages.ptr(), item.ptr()));
            if (!messages.is_valid()) throw nb::python_error();
        }
    }
    return messages;
}

void raise_request_errors_if_present(nb::handle module, nb::handle status_code, nb::handle response_data) {
    static constexpr std::pair<long, const char*> kMapped[] = {
        {400, "BadRequest"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "NotFound"}};
    for (const auto& [status, cls] : kMapped) {
        if (equals(status_code, status)) {
            nb::object messages = get_error_messages(response_data);
            // A refusal: asking again cannot change it, so a retrying caller ends at once.
            b::raise_instance(b::mark_lasting(b::state(module, "exceptions").attr(cls)(messages)));
        }
    }
    if (!equals(status_code, 200)) orvex::connectors::raise_unknown_server_error();
}

}  // namespace

NB_MODULE(errors, m) {
    m.attr("exceptions") = b::import("orvex.__internal.connectors.exceptions");
    nb::object module = nb::borrow(m);
    m.def("__get_error_messages", get_error_messages, nb::arg("response_data").none());
    m.def(
        "__raise_request_errors_if_present",
        [module](nb::handle status_code, nb::handle response_data) {
            raise_request_errors_if_present(module, status_code, response_data);
        },
        nb::arg("status_code").none(), nb::arg("response_data").none());
}
