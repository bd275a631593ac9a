// orvex.__internal.controllers.user.authentication: between the account commands and the
// stores of the token and the platform accounts.
#include "bridge/bridge.hpp"
#include "bridge/os.hpp"

namespace b = orvex::bridge;

namespace {
constexpr std::string_view ALREADY_LOGGED_IN = "please logout before logging in again.\n\n    Usage: orvex logout\n";
}

NB_MODULE(authentication, m) {
    m.attr("auth_connector") = b::import("orvex.__internal.connectors.user.authentication");
    m.attr("auth_data") = b::import("orvex.__internal.data.user.authentication");
    m.attr("accounts_persistance") = b::import("orvex.__internal.data.persistance.accounts");

    // The aliases are looked up at every call, so a replaced store is the one used.
    nb::object module = nb::borrow(m);

    m.def("assert_able_to_login", [module] {
        if (!b::assertions_enabled()) return;
        nb::object stored = b::state(module, "accounts_persistance").attr("at_least_one_exists")();
        int exists = PyObject_IsTrue(stored.ptr());
        if (exists < 0) throw nb::python_error();
        b::check(exists == 0, ALREADY_LOGGED_IN);
    });
    m.def(
        "login",
        [module](nb::handle username, nb::handle password) {
            nb::object authorization_token = b::state(module, "auth_connector").attr("login")(username, password);
            b::state(module, "auth_data").attr("save_authorization_token")(username, authorization_token);
        },
        nb::arg("username").none(), nb::arg("password").none());
    m.def(
        "save_token",
        [module](nb::handle username, nb::handle token) {
            b::state(module, "auth_data").attr("save_authorization_token")(username, token);
        },
        nb::arg("username").none(), nb::arg("token").none());
    m.def("logout", [module] { b::state(module, "auth_data").attr("remove_authorization_token")(); });
    m.def(
        "set_project",
        [module](nb::handle project_key) {
            // A key from the command line comes as the bytes it was typed as: stored as their
            // text, or refused when they are none (no project has such a key).
            nb::object key = nb::borrow(project_key);
            if (PyUnicode_Check(key.ptr())) {
                std::optional<std::string> text = b::fs_utf8(key);
                if (!text) b::raise(PyExc_ValueError, "the project key " + b::shown(key) + " is not valid utf-8 text");
                key = b::text(*text);
            }
            b::state(module, "accounts_persistance").attr("update_project")(key);
        },
        nb::arg("project_key").none());
}
