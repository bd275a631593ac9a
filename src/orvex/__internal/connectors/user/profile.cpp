// orvex.__internal.connectors.user.profile: the platform's profile call.
#include "bridge/bridge.hpp"
#include "orvex/__internal/connectors/api_errors.hpp"
#include "orvex/__internal/connectors/platform_call.hpp"

namespace b = orvex::bridge;

NB_MODULE(profile, m) {
    // (user_id, plan_name, error_logging) of the logged-in user.
    m.def("get", [] {
        nb::object data = orvex::connectors::platform_call("/users/profile/");
        if (!PyDict_Check(data.ptr())) orvex::connectors::raise_unknown_server_error();
        // This borrow does not check the type itself, so the dict test has to come first.
        nb::dict profile = nb::borrow<nb::dict>(data);
        // A key absent from the reply becomes None instead of an error, so the tuple keeps three
        // positions: without "plan_name" it is (user_id, None, error_logging).
        auto field = [&](const char* key) -> nb::object {
            PyObject* value = PyDict_GetItemString(profile.ptr(), key);  // borrowed
            return value ? nb::borrow(value) : nb::none();
        };
        return nb::make_tuple(field("user_id"), field("plan_name"), field("error_logging"));
    });
}
