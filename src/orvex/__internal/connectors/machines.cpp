// orvex.__internal.connectors.machines: registration of this machine with a project, the
// project's machines, and the address of the machine channel.
#include "bridge/bridge.hpp"
#include "bridge/os.hpp"
#include "orvex/__internal/connectors/api_errors.hpp"
#include "orvex/__internal/connectors/platform_call.hpp"

#include <cstdlib>

namespace b = orvex::bridge;
namespace connectors = orvex::connectors;

namespace {

// The result ends in a slash, so callers append a further segment directly. The key is encoded as
// one segment: "a/b" gives "/projects/a%2Fb/machines/".
std::string project_path(nb::handle project_key) {
    return "/projects/" + connectors::path_segment(b::text_bytes(project_key)) + "/machines/";
}

// Error statuses have already been raised inside platform_call, so this catches a successful reply
// whose body is not a JSON object.
nb::object dict_reply(nb::object data) {
    if (!PyDict_Check(data.ptr())) connectors::raise_unknown_server_error();
    return data;
}

// New registration (no uuid), or the same registration again with fresh details.
nb::object register_(nb::handle project_key, nb::handle details, nb::handle uuid) {
    std::string path = project_path(project_key);
    // Without a uuid the POST goes to the project's collection; with uuid "m1" it goes to
    // ".../machines/m1/".
    if (!uuid.is_none()) path += connectors::path_segment(b::text_bytes(uuid)) + "/";
    nb::dict data;
    data["details"] = details;
    nb::object reply = dict_reply(connectors::platform_call(path, data));
    // A missing key gives null here without a Python error set, hence the explicit null test
    // before the type check.
    PyObject* registered = PyDict_GetItemString(reply.ptr(), "uuid");  // borrowed
    if (registered == nullptr || !PyUnicode_Check(registered)) connectors::raise_unknown_server_error();
    return reply;
}

nb::object list_all(nb::handle project_key) {
    nb::object reply = dict_reply(connectors::platform_call(project_path(project_key)));
    PyObject* machines = PyDict_GetItemString(reply.ptr(), "machines");  // borrowed
    if (machines == nullptr || !PyList_Check(machines)) connectors::raise_unknown_server_error();
    // Takes its own reference, because the dict that holds the list is released on return.
    return nb::borrow(machines);
}

void unregister(nb::handle project_key, nb::handle uuid) {
    // The empty dict matters: platform_call sends a POST only when data is given, and would send a
    // GET without it. The reply body is ignored, but an error status still raises.
    connectors::platform_call(project_path(project_key) + connectors::path_segment(b::text_bytes(uuid)) + "/unregister/",
                              nb::dict());
}

// ORVEX_MACHINE_CHANNEL_URL, else the API's host with the WebSocket scheme.
std::string channel_url() {
    const char* configured = std::getenv("ORVEX_MACHINE_CHANNEL_URL");
    // An empty variable counts as unset. A set one is returned unchanged, with no scheme swap or
    // path added.
    if (configured && *configured) return configured;
    std::string base = b::str(b::import("orvex.__internal.connectors.config").attr("API_BASE_URL"));
    if (base.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
    else if (base.rfind("http://", 0) == 0) base = "ws://" + base.substr(7);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/machines/channel/";
}

}  // namespace

NB_MODULE(machines, m) {
    m.def("register", register_, nb::arg("project_key"), nb::arg("details"), nb::arg("uuid").none() = nb::none());
    m.def("list_all", list_all, nb::arg("project_key"));
    m.def("unregister", unregister, nb::arg("project_key"), nb::arg("uuid"));
    m.def("channel_url", [] {
        std::string url = channel_url();
        return nb::str(url.data(), url.size());
    });
}
