// orvex.__internal.utils.asserts: the logged-in and set-up preconditions of the commands.
#include "bridge/bridge.hpp"

#include <string>

namespace b = orvex::bridge;

namespace {

// Guards commands with two checks, one for a stored account and one for an existing system folder.
// Each returns at once when assertions are disabled, otherwise asks its collaborator through
// holds, and on a false answer fails with a message ending in the usage hint; "login" gives
// "Usage: orvex login" after a blank line. The collaborators are module attributes set at init and
// read again on each check.
std::string usage_hint(const char* command) {
    return std::string("\n\n    Usage: orvex ") + command + "\n";
}

// Calls `<alias>.<function>()` from the module dict at this moment and tells its truth value.
bool holds(nb::handle module, const char* alias, const char* function) {
    nb::object answer = b::state(module, alias).attr(function)();
    int truth = PyObject_IsTrue(answer.ptr());
    // An answer whose truth test raises is passed on as that error, not taken as false.
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

}  // namespace

NB_MODULE(asserts, m) {
    m.attr("accounts_persistance") = b::import("orvex.__internal.data.persistance.accounts");
    m.attr("config") = b::import("orvex.__internal.data.config");
    nb::object self = nb::borrow(m);

    m.def("is_authenticated", [self] {
        if (!b::assertions_enabled()) return;
        if (holds(self, "accounts_persistance", "at_least_one_exists")) return;
        // Imported only once the check has failed, so the passing path never needs the connector
        // config.
        std::string signup = b::str(b::import("orvex.__internal.connectors.config").attr("SIGNUP_URL"));
        b::check(false,
                 "authentication credentials were not provided. Please login first. (if you don't have an "
                 "account, create one at " +
                     signup + ")" + usage_hint("login"));
    });
    m.def("setup_completed", [self] {
        if (!b::assertions_enabled()) return;
        if (holds(self, "config", "system_folder_exists")) return;
        b::check(false, "please run the orvex setup before running this command." + usage_hint("setup"));
    });
}
