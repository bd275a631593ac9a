// orvex.__internal.utils.http: the platform's JSON API request (HttpRequest) and the
// connection failure it raises (HttpConnectionException).
#include "bridge/bridge.hpp"
#include "bridge/errors.hpp"
#include "bridge/json.hpp"
#include "bridge/retry.hpp"
#include "core/net/http_client.hpp"
#include "core/net/transfer_policy.hpp"
#include "orvex/__internal/utils/http_download.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace b = orvex::bridge;
namespace net = orvex::net;

namespace {

constexpr const char* kModule = "orvex.__internal.utils.http";

// The connection pool of one HttpRequest: its own HTTP clients, one per transfer at a time.
struct PoolManager {
    net::ClientPool clients;
};

std::string bytes_of(nb::handle value) {
    nb::object raw = PyBytes_Check(value.ptr()) ? nb::borrow(value) : nb::steal(PyBytes_FromObject(value.ptr()));
    if (!raw.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

// ---------------------------------------------------------------- HTTP transfer

// Runs one transfer with the GIL released, with the limits of every transfer to the platform.
// Pending Ctrl-C is looked for about every 50 ms, and its KeyboardInterrupt ends the transfer.
net::Response transfer(PoolManager& pool, const net::Request& request) {
    net::Options options;
    options.connect_timeout = std::chrono::seconds(net::kTimeoutSeconds);
    options.low_speed_time = std::chrono::seconds(net::kTimeoutSeconds);
    options.abort_hook = b::abort_on_signal;
    return b::without_gil([&] { return pool.clients.lease()->perform(request, options); });
}

net::Request build_request(nb::handle self, nb::handle http_method) {
    net::Request request;
    request.method = b::str(http_method);
    request.url = b::str(self.attr("url"));
    for (nb::handle item : nb::iter(self.attr("headers").attr("items")())) {
        request.headers.emplace_back(b::str(item[0]), b::str(item[1]));
    }
    request.body = bytes_of(self.attr("data"));
    return request;
}

// ---------------------------------------------------------------- HttpRequest methods

void init(nb::handle self, nb::handle url, nb::handle headers, nb::handle query_fields, nb::handle data,
          nb::handle with_auth, nb::handle retry, nb::handle retry_interval) {
    self.attr("url") = url;

    // Always a new map, so nothing the caller gave (or a token) is shared between objects.
    if (!PyDict_Check(headers.ptr()) && !nb::hasattr(headers, "keys")) {
        b::raise(PyExc_TypeError, std::string("'") + Py_TYPE(headers.ptr())->tp_name + "' object is not a mapping");
    }
    nb::dict merged;
    merged["Content-Type"] = "application/json";
    if (PyDict_Merge(merged.ptr(), headers.ptr(), 1) != 0) throw nb::python_error();
    self.attr("headers") = merged;

    if (b::truthy(with_auth)) self.attr("_HttpRequest__add_auth_token_to_headers")();

    self.attr("retry") = retry;
    self.attr("retry_interval") = retry_interval;
    self.attr("query_fields") = query_fields.is_none() ? nb::object(nb::dict()) : nb::borrow(query_fields);
    std::string body = b::json_dumps(data);
    self.attr("data") = nb::bytes(body.data(), body.size());
    self.attr("pool_manager") = b::import(kModule).attr("_PoolManager")();
}

void add_auth_token_to_headers(nb::handle module, nb::handle self) {
    if (b::assertions_enabled()) {
        nb::object accounts = b::state(module, "accounts_persistance");
        b::check(b::truthy(accounts.attr("at_least_one_exists")()), "you are not logged in");
    }
    nb::object token = b::state(module, "user_auth").attr("get_authorization_token")();
    nb::object headers = nb::steal(PyDict_New());
    if (PyDict_Merge(headers.ptr(), self.attr("headers").ptr(), 1) != 0) throw nb::python_error();
    headers["Authorization"] = nb::str(("Token " + b::str(token)).c_str());
    self.attr("headers") = headers;
}

// The API reply pair: the body parsed where it lies (the parser checks its UTF-8 as strictly
// as decoding it first would); any failure of either leaves the empty map.
nb::object reply_pair(nb::object status_code, std::string_view body) {
    nb::object response_data = nb::dict();
    try {
        response_data = b::json_loads(body);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return nb::make_tuple(status_code, response_data);
}

// The reply body is held once: read into one buffer, parsed from it, and released before the
// pair is returned.
nb::object send(nb::handle self, nb::handle http_method) {
    net::Request request = build_request(self, http_method);
    nb::object pool = self.attr("pool_manager");
    net::Response response;
    try {
        response = transfer(nb::cast<PoolManager&>(pool), request);
    } catch (const net::ConnectionError& error) {
        // The fixed message for the callers; libcurl's reason as the cause, for the retry lines.
        nb::object raised = b::state(b::import(kModule), "HttpConnectionException")(b::text(net::kConnectionErrorMessage));
        b::raise_from(raised, nb::borrow(PyExc_ConnectionError)(b::text(error.what())));
    } catch (const net::RequestError& error) {
        nb::object raised = nb::borrow(PyExc_RuntimeError)(b::text(error.what()));
        b::raise_instance(error.lasting ? b::mark_lasting(raised) : raised);
    }
    return reply_pair(nb::int_(response.status), response.body);
}

// A reply given as an object with `status` and `data` (bytes, or what bytes() accepts).
nb::object parse_response(nb::handle, nb::handle response) {
    nb::object status_code = nb::int_(response.attr("status"));
    nb::object raw;
    try {
        nb::object data = response.attr("data");
        raw = PyBytes_Check(data.ptr()) ? data : nb::steal(PyBytes_FromObject(data.ptr()));
        if (!raw.is_valid()) throw nb::python_error();
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return nb::make_tuple(status_code, nb::dict());
    }
    return reply_pair(status_code, std::string_view(PyBytes_AS_STRING(raw.ptr()), size_t(PyBytes_GET_SIZE(raw.ptr()))));
}

// get() and post(): one attempt, or with `retry` every failure reported and retried after a
// pause, for ever, unless waiting cannot clear it (an address that is not http or https): that
// one ends the loop at once. From the second retry on, the line says why. Ctrl-C (and every
// error that is no Exception) ends the loop at once, during an attempt as during the pause.
nb::object request(nb::handle module, nb::handle self, const char* method) {
    nb::object attempt = self.attr("_HttpRequest__send");
    if (!b::truthy(self.attr("retry"))) return attempt(method);
    nb::object reply;
    b::retry(
        0,
        [&] {
            reply = attempt(method);
            return true;
        },
        [&](nb::python_error* error, long failures) {
            if (error && b::is_lasting(*error)) throw;
            nb::object interval = self.attr("retry_interval");
            std::string cause = error && failures >= 2 ? " (" + b::failure_cause(*error) + ")" : "";
            b::ModuleState(module).error("connection error" + cause + ". Retrying in " + b::str(interval) +
                                         " seconds...");
            double seconds = PyFloat_AsDouble(interval.ptr());
            if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
            return seconds;
        });
    return reply;
}

}  // namespace

NB_MODULE(http, m) {
    m.attr("user_auth") = b::import("orvex.__internal.data.user.authentication");
    m.attr("accounts_persistance") = b::import("orvex.__internal.data.persistance.accounts");
    m.attr("system") = b::import("orvex.__internal.utils.system");
    m.attr("log") = b::import("orvex.__internal.utils.log");
    m.attr("io_info") = b::import("orvex.__internal.utils.io.info");

    nb::class_<PoolManager>(m, "_PoolManager").def(nb::init<>());

    b::define_class(m, "HttpConnectionException", {}, PyExc_Exception);

    nb::object module = nb::borrow(m);
    b::define_class(
        m, "HttpRequest",
        {
            b::method("__init__", init, nb::arg("self"), nb::arg("url").none(), nb::arg("headers").none() = nb::dict(),
                      nb::arg("query_fields").sig("{}").none() = nb::none(), nb::arg("data").none() = nb::dict(),
                      nb::arg("with_auth").none() = false, nb::arg("retry").none() = false,
                      nb::arg("retry_interval").none() = 5),
            b::method(
                "get", [module](nb::handle self) { return request(module, self, "GET"); }, nb::arg("self")),
            b::method(
                "post", [module](nb::handle self) { return request(module, self, "POST"); }, nb::arg("self")),
            b::method(
                "__add_auth_token_to_headers", [module](nb::handle self) { add_auth_token_to_headers(module, self); },
                nb::arg("self")),
            b::method("__send", send, nb::arg("self"), nb::arg("http_method").none()),
            b::method("__parse_response", parse_response, nb::arg("self"), nb::arg("response").none()),
        });

    m.def("download_file_from_google_drive", &orvex::http::download_file_from_google_drive, nb::arg("id").none(),
          nb::arg("destination").none(), nb::arg("total_size").none(), nb::call_guard<b::PackageCall>());
    m.def("download_file_from_url", &orvex::http::download_file_from_url, nb::arg("url").none(),
          nb::arg("destination").none(), nb::arg("remote").none() = nb::none(), nb::arg("retry").none() = false,
          nb::arg("known_file_size").none() = nb::none(), nb::arg("with_progress_bar").none() = true,
          nb::arg("resume").none() = true, nb::arg("pbar").none() = nb::none(), nb::call_guard<b::PackageCall>());
}
