// orvex.__internal.connectors.user.authentication: the platform's login call.
#include "bridge/bridge.hpp"
#include "orvex/__internal/connectors/api_errors.hpp"

namespace b = orvex::bridge;

namespace {

// Returns the token of a successful login. Neither the password nor the token is ever
// logged or put in an error message.
nb::object login(nb::handle username, nb::handle password) {
    nb::object config = b::import("orvex.__internal.connectors.config");
    nb::object http = b::import("orvex.__internal.utils.http");
    nb::object errors = b::import("orvex.__internal.connectors.errors");

    nb::dict data;
    data["username"] = username;
    data["password"] = password;
    std::string url = b::str(config.attr("API_BASE_URL")) + "/auth/login/";
    nb::object request = http.attr("HttpRequest")(nb::str(url.data(), url.size()), nb::arg("data") = data, nb::arg("retry") = false);
    nb::tuple reply = nb::cast<nb::tuple>(request.attr("post")());
    errors.attr("__raise_request_errors_if_present")(reply[0], reply[1]);

    nb::handle response_data = reply[1];
    if (PyDict_Check(response_data.ptr())) {
        PyObject* token = PyDict_GetItemString(response_data.ptr(), "token");  // borrowed
        if (token && PyUnicode_Check(token)) return nb::borrow(token);
    }
    orvex::connectors::raise_unknown_server_error();
}

}  // namespace

NB_MODULE(authentication, m) {
    m.def("login", login, nb::arg("username").none(), nb::arg("password").none());
}
