// orvex.api: DeepLearningAPI, the HTTP calls of the algorithm clients to their served algorithm.
#include "bridge/bridge.hpp"
#include "bridge/json.hpp"
#include "core/common/reply_text.hpp"
#include "core/net/http_client.hpp"

#include <map>
#include <mutex>
#include <string>

namespace b = orvex::bridge;
namespace net = orvex::net;

namespace {

// The clients of each algorithm server (its scheme, host and port): connections are kept
// between calls, and a call that stalls on one server never waits for another's.
net::ClientPool& server_clients(const std::string& url) {
    static auto* servers = new std::map<std::string, net::ClientPool>();  // never destroyed: parked threads may hold a lease
    static auto* mutex = new std::mutex();
    std::string::size_type scheme = url.find("://");
    std::string::size_type end = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    std::string server = url.substr(0, end);
    std::lock_guard lock(*mutex);
    return (*servers)[server];
}

bool is_map(nb::handle value) {
    return PyDict_Check(value.ptr());
}

nb::dict error_reply(const std::string& message) {
    nb::dict reply;
    reply["error"] = nb::str(message.data(), message.size());
    return reply;
}

// POSTs the data map (an empty map when there is none) as JSON and returns (reply data, status).
// An error status without an "error" of its own gets one, and so does a reply that is not JSON
// at all (a proxy's page), so that callers judging by "error" see the failure. Other JSON (an
// image's detections may be a list) is the data as it came.
nb::object call_api(nb::handle instance, nb::handle url, nb::handle data) {
    net::Request request;
    request.method = "POST";
    request.url = b::str(url);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = data.is_none() ? std::string("{}") : b::json_dumps(data);
    net::Options options;
    options.connect_timeout = std::chrono::milliseconds(10000);
    options.abort_hook = b::abort_on_signal;
    net::Response response;
    try {
        net::ClientPool& clients = server_clients(request.url);
        response = b::without_gil([&] { return clients.lease()->perform(request, options); });
    } catch (const net::ConnectionError& error) {
        b::raise("orvex.exceptions", "AlgorithmConnectionError",
                 "couldn't reach the algorithm server at " + request.url + " (" + error.what() + ")");
    } catch (const net::RequestError& error) {
        b::raise("orvex.exceptions", "AlgorithmConnectionError",
                 "couldn't send the request to " + request.url + " (" + error.what() + ")");
    }
    nb::object reply = nb::none();
    bool parsed = true;
    try {
        reply = b::json_loads(std::string_view(response.body));
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        parsed = false;
    }
    std::string status = std::to_string(response.status);
    bool failed = response.status < 200 || response.status >= 300;
    if (failed && (!is_map(reply) || PyDict_GetItemString(reply.ptr(), "error") == nullptr)) {
        reply = error_reply("the algorithm server answered with status " + status);
    } else if (!parsed) {
        std::string start = orvex::reply_start(response.body);
        reply = error_reply("the algorithm server answered with status " + status +
                            (start.empty() ? " and an empty reply" : " and a reply that is not JSON: " + start));
    }
    return nb::make_tuple(reply, nb::int_(response.status));
}

void raise_call_error(nb::handle instance, nb::handle data, nb::handle error_class) {
    nb::object message = data["error"];
    nb::object text = PyUnicode_Check(message.ptr()) ? nb::borrow(message) : nb::str(message);
    b::raise_instance(error_class(text));
}

}  // namespace

NB_MODULE(api, m) {
    b::define_class(m, "DeepLearningAPI",
                    {
                        b::method("call_api", call_api, nb::arg("instance").none(), nb::arg("url"),
                                  nb::arg("data").none() = nb::none()),
                        b::method("raise_call_error", raise_call_error, nb::arg("instance").none(), nb::arg("data"),
                                  nb::arg("error_class")),
                    });
}
