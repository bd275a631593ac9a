// orvex.__internal.connectors.algorithm: what the platform says of an algorithm.
#include "bridge/bridge.hpp"
#include "bridge/os.hpp"
#include "orvex/__internal/connectors/api_errors.hpp"
#include "orvex/__internal/connectors/platform_call.hpp"

namespace b = orvex::bridge;
namespace connectors = orvex::connectors;

NB_MODULE(algorithm, m) {
    // The algorithm's map: name, field_name, subfield_name, label_format, versions,
    // default_version and weights (a list of maps with name, file_name and url).
    m.def(
        "get",
        [](nb::handle name) {
            nb::object data = connectors::platform_call("/algorithms/" + connectors::path_segment(b::text_bytes(name)) + "/");
            if (!PyDict_Check(data.ptr())) connectors::raise_unknown_server_error();
            return data;
        },
        nb::arg("name"));
}
